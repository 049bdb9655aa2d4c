// Board identification and line set-up shared by ventctl and ventstat.
#include "fan/tool_setup.h"

#include <cstdio>

#include "fan/fan_config.h"

BoardModel prepare_board(void) {
    const BoardModel model = get_board_model();
    if (model < 0) {
        (void)std::fputs("ERROR: Failed to get board model.\n", stderr);
        return kBoardUnknown;
    }
    const unsigned max_level =
        model == kBoardSingleFan ? fan_config::kSingleFanMaxLevel : fan_config::kTwoFanMaxLevel;
    if (init_fan_max_gpio(max_level) != 0) {
        (void)std::fputs("ERROR: Failed to initialize FAN_MAX GPIO.\n", stderr);
        return kBoardUnknown;
    }
    if (model != kBoardTwoFan) {
        return model;
    }
    if (init_fan_int_gpio() != 0) {
        (void)std::fputs("ERROR: Failed to initialize FAN_INT GPIO.\n", stderr);
        return kBoardUnknown;
    }
    if (init_fan_min_gpio() != 0) {
        (void)std::fputs("ERROR: Failed to initialize FAN_MIN GPIO.\n", stderr);
        return kBoardUnknown;
    }
    return model;
}
