// Board identification and line set-up shared by ventctl and ventstat.
#include "fan/tool_setup.h"

#include <cstdio>

#include "fan/fan_config.h"

int prepare_board(void) {
    const BoardModel model = get_board_model();
    if (model < 0) {
        return kSetupNoBoard;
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

int print_setup_failure(int setup) {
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
