// Board identification and line set-up shared by ventctl and ventstat.
#include "fan/tool_setup.h"

#include <cstdio>

#include "fan/fan_config.h"
#include "fan/fan_lock.h"

namespace {

// A run without the fan lock writes nothing: it may only find the lines
// already in place, looked at as their set-up would look at them.
// Return: 0 when line `number` is in place, kSetupNoLock when it needs setting up,
// `failed` when a look at it failed.
int line_in_place(unsigned number, int failed) {
    const int in_place = check_fan_line(number);
    if (in_place < 0) {
        return failed;
    }
    return in_place > 0 ? 0 : kSetupNoLock;
}

// Return: the board model when the board's lines are all in place, else the failed step.
int check_board(BoardModel model) {
    int step = line_in_place(fan_config::kFanMaxGpio, kSetupFanMaxFailed);
    if (step != 0 || model != kBoardTwoFan) {
        return step != 0 ? step : model;
    }
    step = line_in_place(fan_config::kFanIntGpio, kSetupFanIntFailed);
    if (step == 0) {
        step = line_in_place(fan_config::kFanMinGpio, kSetupFanMinFailed);
    }
    return step != 0 ? step : model;
}

}  // namespace

int prepare_board(int locked) {
    const BoardModel model = get_board_model();
    if (model < 0) {
        return kSetupNoBoard;
    }
    if (locked == 0) {
        return check_board(model);
    }
    const unsigned max_level =
        model == kBoardSingleFan ? fan_config::kSingleFanMaxLevel : fan_config::kTwoFanMaxLevel;
    if (init_fan_max_gpio(max_level) != 0) {
        return kSetupFanMaxFailed;
    }
    if (model != kBoardTwoFan) {
        return model;
    }
    if (init_fan_int_gpio() != 0) {
        return kSetupFanIntFailed;
    }
    if (init_fan_min_gpio() != 0) {
        return kSetupFanMinFailed;
    }
    return model;
}

int print_setup_failure(int setup, int lock) {
    if (setup == kSetupNoLock) {
        return print_lock_failure(lock);
    }
    const char *message = "ERROR: Failed to get board model.\n";
    if (setup == kSetupFanMaxFailed) {
        message = "ERROR: Failed to initialize FAN_MAX GPIO.\n";
    } else if (setup == kSetupFanIntFailed) {
        message = "ERROR: Failed to initialize FAN_INT GPIO.\n";
    } else if (setup == kSetupFanMinFailed) {
        message = "ERROR: Failed to initialize FAN_MIN GPIO.\n";
    }
    (void)std::fputs(message, stderr);
    return 0;
}
