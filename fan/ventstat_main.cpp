// ventstat: prints the state of the board's fan lines.
#include <cstdio>

#include "common/std_streams.h"
#include "fan/board_gpio.h"
#include "fan/fan_config.h"
#include "fan/fan_lock.h"
#include "fan/fan_state.h"
#include "fan/tool_setup.h"

namespace {

// What one run found, taken under the fan lock and printed after it.
struct FanReadings {
    int setup;      // the board model, or the failed set-up step (negative)
    int max_level;  // as read_fan_level gives them
    int int_level;
    int min_level;
};

// No set-up or switch of another run lands between this run's set-up and
// its readings; nothing is printed here, since this runs under the fan lock.
// Without the lock the lines are only read, which changes nothing.
// Return: the readings of the board's lines, or the failed set-up step.
FanReadings take_readings(int locked) {
    FanReadings readings = {prepare_board(locked), EOF, EOF, EOF};
    if (readings.setup < 0) {
        return readings;
    }
    readings.max_level = read_fan_level(fan_config::kFanMaxGpio);
    if (readings.setup == kBoardTwoFan) {
        readings.int_level = read_fan_level(fan_config::kFanIntGpio);
        readings.min_level = read_fan_level(fan_config::kFanMinGpio);
    }
    return readings;
}

}  // namespace

// Arguments are ignored. A line that can't be read costs only its own
// report line, so the status stays 0 once the set-up is done.
// Return: exit status 0 once the lines are set up and reported, 255 on a set-up failure or when
// the state lines could not be written.
int main(void) {
    if (fill_standard_descriptors() != 0) {
        return fan_config::kExitError;
    }
    // The report goes out in one write at the end; an error line flushes
    // what stands before it (print_fan_level), so that callers who log
    // stdout and stderr together see it where its line would have been.
    (void)buffer_standard_output(_IOFBF);
    // The readings are printed only once the lock is let go: a report that
    // blocks (a suspended terminal, a pipe nobody reads) must not hold up
    // the other fan runs.
    const int lock = hold_fan_lock();
    const FanReadings readings = take_readings(lock == 0 ? 1 : 0);
    (void)release_fan_lock();
    if (readings.setup < 0) {
        print_setup_failure(readings.setup, lock);
        return fan_config::kExitError;
    }
    print_fan_level(fan_config::kFanMaxGpio, readings.max_level);
    if (readings.setup == kBoardTwoFan) {
        print_fan_level(fan_config::kFanIntGpio, readings.int_level);
        print_fan_level(fan_config::kFanMinGpio, readings.min_level);
    }
    // State lines that did not reach the caller are a failed report.
    return standard_output_written() == 0 ? fan_config::kExitOk : fan_config::kExitError;
}
