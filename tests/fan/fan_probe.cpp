// Test-only driver: calls one fan module operation directly, so that its
// own contract can be checked under the simulated appliance where the
// tools never reach it (values other than 0 or 1, unknown fan words).
//
//   fan_probe model | int | min | max <value> | set <fan> <state> | single <state>
//
// Prints the operation's result as "= <n>" on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan/board_gpio.h"
#include "fan/fan_state.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    const char *op = argv[1];
    int result = 0;
    if (std::strcmp(op, "model") == 0) {
        result = get_board_model();
    } else if (std::strcmp(op, "int") == 0) {
        result = init_fan_int_gpio();
    } else if (std::strcmp(op, "min") == 0) {
        result = init_fan_min_gpio();
    } else if (std::strcmp(op, "max") == 0 && argc == 3) {
        result = init_fan_max_gpio(static_cast<unsigned>(std::strtol(argv[2], nullptr, 10)));
    } else if (std::strcmp(op, "set") == 0 && argc == 4) {
        result = set_fan_state(argv[2], argv[3]);
    } else if (std::strcmp(op, "single") == 0 && argc == 3) {
        result = set_single_fan_state(argv[2]);
    } else {
        return 2;
    }
    std::printf("= %d\n", result);
    return 0;
}
