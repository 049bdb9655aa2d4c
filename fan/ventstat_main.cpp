// ventstat: prints the state of the board's fan lines.
#include <cstdio>

#include "common/std_streams.h"
#include "fan/board_gpio.h"
#include "fan/fan_config.h"
#include "fan/fan_lock.h"
#include "fan/fan_state.h"
#include "fan/tool_setup.h"

// Arguments are ignored. A line that can't be read costs only its own
// report line, so the status stays 0 once the set-up is done.
// Return: exit status 0 once the lines are set up and reported, 255 on a set-up failure or when
// the state lines could not be written.
int main(void) {
    if (fill_standard_descriptors() != 0) {
        return fan_config::kExitError;
    }
    // Callers often log stdout and stderr together: an error line must stand
    // where its line would have been.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // No set-up or switch of another run lands between this run's set-up and
    // its reading of the lines; held until exit.
    (void)hold_fan_lock();
    const BoardModel model = prepare_board();
    if (model < 0) {
        return fan_config::kExitError;
    }
    print_fan_max_state();
    if (model == kBoardTwoFan) {
        print_fan_int_state();
        print_fan_min_state();
    }
    // State lines that did not reach the caller are a failed report.
    return standard_output_written() == 0 ? fan_config::kExitOk : fan_config::kExitError;
}
