// ventctl: switches FAN_MAX or FAN_MIN on or off.
#include <cstdio>
#include <cstring>

#include "common/std_streams.h"
#include "fan/board_gpio.h"
#include "fan/fan_config.h"
#include "fan/fan_lock.h"
#include "fan/fan_state.h"
#include "fan/tool_setup.h"

// Return: 0 always, after writing the usage text to standard error.
int print_usage(void) {
    (void)std::fputs("Usage:\n", stderr);
    (void)std::fputs("\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n", stderr);
    return 0;
}

namespace {

struct SwitchRequest {
    const char *fan;
    const char *state;
    int well_formed;  // exactly two arguments, both words recognised
    int wants_fan_min;
};

// Return: 1 when `word` begins with `accepted` (exactly `length` characters compared), 0 otherwise.
int word_is(const char *word, const char *accepted, unsigned length) {
    return std::strncmp(word, accepted, length) == 0 ? 1 : 0;
}

// Looks at the words only; nothing is touched until the board is set up.
// Return: the request read from the command line.
SwitchRequest parse_request(int argc, char **argv) {
    SwitchRequest request = {nullptr, nullptr, 0, 0};
    if (argc != 3) {
        return request;
    }
    request.fan = argv[1];
    request.state = argv[2];
    const int fan_max = word_is(request.fan, fan_config::kFanMaxName, fan_config::kFanWordLength);
    request.wants_fan_min =
        fan_max == 0 ? word_is(request.fan, fan_config::kFanMinName, fan_config::kFanWordLength) : 0;
    const int state_known =
        word_is(request.state, fan_config::kStateOn, fan_config::kStateOnLength) != 0 ||
        word_is(request.state, fan_config::kStateOff, fan_config::kStateOffLength) != 0;
    request.well_formed = (fan_max != 0 || request.wants_fan_min != 0) && state_known ? 1 : 0;
    return request;
}

// How a run ends, besides the set-up failures of prepare_board (negative).
constexpr int kSwitched = 0;
constexpr int kUsageOnly = 1;
constexpr int kFanMinRefused = 2;
constexpr int kSwitchFailed = 3;
constexpr int kNotLocked = 4;

// Everything that touches the lines, and nothing that prints: this runs
// under the fan lock, and a run that is not `locked` writes nothing.
// Return: the run's outcome: kSwitched, kUsageOnly, kFanMinRefused, kSwitchFailed, kNotLocked,
// or the failed set-up step.
int switch_fan(const SwitchRequest &request, int locked) {
    // The board is set up before the words are judged: even a run that only
    // earns the usage text leaves the lines in place for later runs.
    const int model = prepare_board(locked);
    if (model < 0) {
        return model;
    }
    if (request.well_formed == 0) {
        return kUsageOnly;
    }
    if (model == kBoardSingleFan && request.wants_fan_min != 0) {
        return kFanMinRefused;
    }
    // Unserialised switches could interleave their writes and leave both
    // fans off: a run that waited in vain leaves the lines to the holder.
    if (locked == 0) {
        return kNotLocked;
    }
    // The single-fan board has no line 46 of its own: that line is never
    // set up there and may drive other hardware, so only line 45 is written.
    const int result = model == kBoardSingleFan ? set_single_fan_state(request.state)
                                                : set_fan_state(request.fan, request.state);
    return result != 0 ? kSwitchFailed : kSwitched;
}

// Nothing goes to standard output, so there is no report to lose: a
// message that can't be written does not change what the switch did.
// `lock` is what hold_fan_lock answered.
// Return: the exit status of a run that ended with `outcome`, after writing its message.
int report_outcome(int outcome, int lock) {
    if (outcome < 0) {
        print_setup_failure(outcome, lock);
        return fan_config::kExitError;
    }
    if (outcome == kNotLocked) {
        print_lock_failure(lock);
        return fan_config::kExitError;
    }
    if (outcome == kUsageOnly) {
        print_usage();
        return fan_config::kExitOk;
    }
    if (outcome == kFanMinRefused) {
        (void)std::fputs("ERROR: Does not support FAN_MIN for KRV-PX.\n", stderr);
        return fan_config::kExitError;
    }
    if (outcome == kSwitchFailed) {
        (void)std::fputs("ERROR: Failed to set GPIO value.\n", stderr);
        return fan_config::kExitError;
    }
    return fan_config::kExitOk;
}

}  // namespace

// Return: exit status 0 on success or after the usage text, 255 on any error.
int main(int argc, char **argv) {
    if (fill_standard_descriptors() != 0) {
        return fan_config::kExitError;
    }
    const SwitchRequest request = parse_request(argc, argv);

    // One run at a time sets up and switches the lines. The lock is let go
    // before the message: a stderr that blocks must not hold up other runs.
    const int lock = hold_fan_lock();
    const int outcome = switch_fan(request, lock == 0 ? 1 : 0);
    // A switch prints nothing: its lock goes with the process.
    if (outcome != kSwitched) {
        (void)release_fan_lock();
    }
    return report_outcome(outcome, lock);
}
