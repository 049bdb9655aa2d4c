// ventctl and ventstat started as daemons start their children: with
// standard descriptors closed, or with stdout on a device that takes nothing.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {

struct StreamCase {
    const char *name;
    const char *(*program)();
    std::vector<std::string> args;
    const char *board;       // the model entry
    bool lines_in_place;     // the board's lines as an earlier run left them
    const char *faults;
    int status_stdout_full;  // exit status when stdout takes nothing
};
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class FanStreams : public FanTest, public ::testing::WithParamInterface<StreamCase> {
protected:
    std::function<void()> prepared() {
        return [this] {
            const StreamCase &c = GetParam();
            board(c.board);
            if (c.lines_in_place) {
                if (std::string(c.board) == kTwoFanEntry) {
                    two_fan_lines("0", "1", "1");
                } else {
                    single_fan_lines("1");
                }
            }
            fault(c.faults);
        };
    }
};

// A closed descriptor would go to the next file the tool opens (the board
// entry, a value file, a lock file), and whatever the tool printed while
// that file was open would be written into it.
TEST_P(FanStreams, ClosedDescriptorsLeaveTheAppliancesFilesAlone) {
    const StreamCase &c = GetParam();
    expect_closed_descriptors_change_nothing(prepared(), c.program(), c.args);
}

// State lines that reach nobody fail ventstat, without a message of its
// own; a run with nothing for stdout is not failed by it. ventctl writes
// nothing there and keeps its status.
TEST_P(FanStreams, StdoutThatTakesNothing) {
    const StreamCase &c = GetParam();
    expect_stdout_full_ends_with(c.status_stdout_full, prepared(), c.program(), c.args);
}

const char *const kLine42Refused = "fopen path=/sys/class/gpio/gpio42/value EACCES\n";
const char *const kLine45Refused = "fopen path=/sys/class/gpio/gpio45/value EACCES\n";

INSTANTIATE_TEST_SUITE_P(
    Fan, FanStreams,
    ::testing::Values(
        StreamCase{"VentstatSetsUpAndReports", sim::ventstat_bin, {}, kTwoFanEntry, false, "", 255},
        StreamCase{"VentstatReportsLinesInPlace", sim::ventstat_bin, {}, kSingleFanEntry, true, "", 255},
        StreamCase{"VentstatOneLineUnreadable", sim::ventstat_bin, {}, kTwoFanEntry, true, kLine42Refused, 255},
        // Only an error line, on stderr: nothing was lost.
        StreamCase{"VentstatNoLineReadable", sim::ventstat_bin, {}, kSingleFanEntry, true, kLine45Refused, 0},
        StreamCase{"VentstatUnknownBoard", sim::ventstat_bin, {}, "KRV3-PX\n", false, "", 255},
        StreamCase{"VentctlSetsUpAndSwitches", sim::ventctl_bin, {"FAN_MIN", "OFF"}, kTwoFanEntry, false, "", 0},
        StreamCase{"VentctlSwitches", sim::ventctl_bin, {"FAN_MAX", "ON"}, kTwoFanEntry, true, "", 0},
        StreamCase{"VentctlSwitchFails", sim::ventctl_bin, {"FAN_MAX", "OFF"}, kSingleFanEntry, true, kLine45Refused,
                   255},
        StreamCase{"VentctlUsage", sim::ventctl_bin, {"FAN_MAX"}, kSingleFanEntry, false, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fan_test
