// ventstat: the report lines of each board, what a value file may hold,
// and a line that can't be read.
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {


// VentstatTest adds nothing to FanTest, so board setup, line values, faults and the ventstat
// runner all come from that fixture.
class VentstatTest : public FanTest {};

// The first character of the value file decides; anything else is no state.
TEST_F(VentstatTest, ValueFileContentDecidesTheState) {
    struct Case {
        std::string content;
        const char *out;  // nullptr: the error line instead
    };
    // The cases show that only the first byte decides: "10\n" still reads ON and "0junk" reads
    // OFF, while a leading space, a bare newline, "2" or a NUL byte give the error line. The NUL
    // case needs the explicit length 2, since a plain literal would end at the NUL and leave an
    // empty string.
    const std::vector<Case> cases = {
        {"1\n", "FAN_MAX: ON\n"},
        {"0\n", "FAN_MAX: OFF\n"},
        {"1", "FAN_MAX: ON\n"},
        {"0", "FAN_MAX: OFF\n"},
        {"10\n", "FAN_MAX: ON\n"},
        {"0junk", "FAN_MAX: OFF\n"},
        {"", nullptr},
        {"2\n", nullptr},
        {"\n", nullptr},
        {" 1\n", nullptr},
        {"ON\n", nullptr},
        {std::string("\0\n", 2), nullptr},
        {"\xff", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("value \"" + sim::escaped(c.content) + "\"");
        single_fan_board();
        line(45, "out", c.content);
        const sim::RunResult r = ventstat();
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            // Whatever the file held, the message always reports -1 and names FAN_MAX, and nothing
            // reaches standard output.
            EXPECT_EQ(r.err, "ERROR: Invalid GPIO value -1 for FAN_MAX.\n");
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(writes(r), Lines{});
        EXPECT_EQ(level(45), c.content);
    }
}

// Each line has its own name; a line that can't be read costs only its own
// report line, and the status stays 0.
TEST_F(VentstatTest, TwoFanBoardReportsEachLineInOrder) {
    struct Case {
        const char *label;
        const char *max;
        const char *in;
        const char *min;
        const char *faults;
        const char *out;
        const char *err;
    };
    const std::vector<Case> cases = {
        {"all high", "1\n", "1\n", "1\n", "", "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n", ""},
        {"all low", "0\n", "0\n", "0\n", "", "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: OFF\n", ""},
        {"mixed", "1\n", "0\n", "0\n", "", "FAN_MAX: ON\nFAN_INT: OFF\nFAN_MIN: OFF\n", ""},
        {"line 42 unreadable", "0\n", "1\n", "1\n", "fopen path=/sys/class/gpio/gpio42/value EACCES\n",
         "FAN_MAX: OFF\nFAN_MIN: ON\n", "ERROR: Invalid GPIO value -1 for FAN_INT.\n"},
        {"line 45 unreadable", "0\n", "1\n", "1\n", "fopen path=/sys/class/gpio/gpio45/value\n",
         "FAN_INT: ON\nFAN_MIN: ON\n", "ERROR: Invalid GPIO value -1 for FAN_MAX.\n"},
        {"line 46 holds junk", "1\n", "0\n", "x\n", "", "FAN_MAX: ON\nFAN_INT: OFF\n",
         "ERROR: Invalid GPIO value -1 for FAN_MIN.\n"},
        {"all empty", "", "", "", "", "",
         "ERROR: Invalid GPIO value -1 for FAN_MAX.\nERROR: Invalid GPIO value -1 for FAN_INT.\n"
         "ERROR: Invalid GPIO value -1 for FAN_MIN.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        two_fan_board();
        line(45, "out", c.max);
        line(42, "in", c.in);
        line(46, "out", c.min);
        fault(c.faults);
        const sim::RunResult r = ventstat();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(writes(r), Lines{});
    }
}

TEST_F(VentstatTest, ArgumentsAreIgnored) {
    // The sets include an empty argument and "--help", and each must give exactly the report that
    // no arguments give.
    const std::vector<std::vector<std::string>> arg_sets = {
        {}, {"FAN_MIN"}, {"FAN_MAX", "ON"}, {"--help"}, {"", "x", "y"}};
    for (const bool two : {false, true}) {
        for (const auto &args : arg_sets) {
            SCOPED_TRACE(std::string(two ? "two-fan" : "single-fan") + " with " +
                         std::to_string(args.size()) + " arguments");
            if (two) {
                two_fan_board();
                // The values "1", "0", "0" are max, int and min in that order, matching the ON,
                // OFF, OFF expected below.
                two_fan_lines("1", "0", "0");
            } else {
                single_fan_board();
                single_fan_lines("0");
            }
            const sim::RunResult r = ventstat(args);
            EXPECT_EQ(r.out, two ? "FAN_MAX: ON\nFAN_INT: OFF\nFAN_MIN: OFF\n" : "FAN_MAX: OFF\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(writes(r), Lines{});
        }
    }
}

// On a fresh single-fan board the first report already shows the initial level.
TEST_F(VentstatTest, SingleFanBoardFirstRunReportsInitialLevel) {
    single_fan_board();
    const sim::RunResult r = ventstat();
    EXPECT_EQ(r.out, "FAN_MAX: ON\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Logged with 2>&1, an error line stands where its state line would have.
TEST_F(VentstatTest, ErrorLineKeepsItsPlaceWhenBothStreamsAreOne) {
    two_fan_board();
    two_fan_lines("0", "1", "1");
    fault("fopen path=/sys/class/gpio/gpio42/value EACCES\n");
    // With merge_stderr the error line lands in r.out. It must sit between FAN_MAX and FAN_MIN, so
    // each state line has to reach the shared stream before the next line is read.
    sim::RunOptions merged;
    merged.merge_stderr = true;
    const sim::RunResult r = run_tool(sim::ventstat_bin(), {}, merged);
    EXPECT_EQ(r.out, "FAN_MAX: OFF\nERROR: Invalid GPIO value -1 for FAN_INT.\nFAN_MIN: ON\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace fan_test
