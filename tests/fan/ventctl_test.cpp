// ventctl: argument rules, the switch of the complementary pair, the
// single-fan board's rules, and its messages and exit statuses.
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {


class VentctlTest : public FanTest {};

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) {
        s += "[" + a + "]";
    }
    return s.empty() ? "(none)" : s;
}

// ---- the switch table on the two-fan board ----------------------------------

struct SwitchCase {
    const char *fan;
    const char *state;
    std::vector<std::string> written;
    const char *level45;
    const char *level46;
};

TEST_F(VentctlTest, TwoFanBoardSwitchesThePairChosenLineFirst) {
    const std::vector<SwitchCase> cases = {
        {"FAN_MAX", "ON", {value_write(45, "1"), value_write(46, "0")}, "1\n", "0\n"},
        {"FAN_MAX", "OFF", {value_write(45, "0"), value_write(46, "1")}, "0\n", "1\n"},
        {"FAN_MIN", "ON", {value_write(46, "1"), value_write(45, "0")}, "0\n", "1\n"},
        {"FAN_MIN", "OFF", {value_write(46, "0"), value_write(45, "1")}, "1\n", "0\n"},
    };
    // From both starting points, so that every level is really written.
    for (const bool start_high : {false, true}) {
        for (const SwitchCase &c : cases) {
            SCOPED_TRACE(std::string(c.fan) + " " + c.state + (start_high ? " from 1/1" : " from 0/0"));
            two_fan_board();
            two_fan_lines(start_high ? "1" : "0", "0", start_high ? "1" : "0");
            const sim::RunResult r = ventctl({c.fan, c.state});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(writes(r), Lines(c.written));
            EXPECT_EQ(level(45), c.level45);
            EXPECT_EQ(level(46), c.level46);
            EXPECT_EQ(level(42), "0\n");
        }
    }
}

// Where only one of the pair can be opened, the other is still written
// and the run reports the failure.
TEST_F(VentctlTest, TwoFanBoardSwitchWithOneLineUnopenable) {
    struct Case {
        const char *fan;
        const char *state;
        unsigned unopenable;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"FAN_MAX", "ON", 45, {value_write(46, "0")}},
        {"FAN_MAX", "ON", 46, {value_write(45, "1")}},
        {"FAN_MAX", "OFF", 45, {value_write(46, "1")}},
        {"FAN_MIN", "ON", 46, {value_write(45, "0")}},
        {"FAN_MIN", "OFF", 45, {value_write(46, "0")}},
        {"FAN_MIN", "OFF", 46, {value_write(45, "1")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fan) + " " + c.state + ", line " + std::to_string(c.unopenable) +
                     " unopenable");
        two_fan_board();
        two_fan_lines("1", "0", "1");
        fault("fopen path=" + gpio_dir(c.unopenable) + "/value EACCES\n");
        const sim::RunResult r = ventctl({c.fan, c.state});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: Failed to set GPIO value.\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(writes(r), Lines(c.written));
    }
}

// A line that another program left exported as an input opens for writing,
// but the kernel refuses the level at the flush (EPERM): the fan did not
// switch, so the run must not report success. The other line of the pair is
// still written, as with a line that does not open.
TEST_F(VentctlTest, LevelRefusedByTheKernelFailsTheSwitch) {
    struct Case {
        const char *board;
        std::vector<std::string> args;
        unsigned input_line;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 45, {value_write(45, "1") + "!", value_write(46, "0")}},
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 46, {value_write(45, "1"), value_write(46, "0") + "!"}},
        {kTwoFanEntry, {"FAN_MIN", "OFF"}, 45, {value_write(46, "0"), value_write(45, "1") + "!"}},
        {kSingleFanEntry, {"FAN_MAX", "ON"}, 45, {value_write(45, "1") + "!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.board) + " " + c.args[0] + " " + c.args[1] + ", line " +
                     std::to_string(c.input_line) + " an input");
        board(c.board);
        two_fan_lines("0", "0", "1");
        line(c.input_line, "in", "0\n");
        const sim::RunResult r = ventctl(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: Failed to set GPIO value.\n");
        EXPECT_EQ(r.status, 255);
        // "!" marks the write the kernel refused.
        Lines seen;
        for (const std::string &w : writes(r)) {
            const std::string refused = " = -1 EPERM";
            const size_t at = w.rfind(refused);
            seen.push_back(at == std::string::npos ? w : w.substr(0, at) + " = 2!");
        }
        EXPECT_EQ(seen, Lines(c.written));
        EXPECT_EQ(level(c.input_line), "0\n");
    }
}

// ---- word rules ----------------------------------------------------------------

enum class Outcome { Usage, MaxOn, MaxOff, MinOn, MinOff };

struct WordCase {
    std::vector<std::string> args;
    Outcome outcome;
};

TEST_F(VentctlTest, FanAndStateWordsArePrefixesAndCaseSensitive) {
    const std::vector<WordCase> cases = {
        {{"FAN_MAX", "ON"}, Outcome::MaxOn},
        {{"FAN_MAXIMUM", "ONWARD"}, Outcome::MaxOn},
        {{"FAN_MAX", "OFFSET"}, Outcome::MaxOff},
        {{"FAN_MAX_", "OFF"}, Outcome::MaxOff},
        {{"FAN_MINI", "ON!"}, Outcome::MinOn},
        {{"FAN_MIN", "OFF"}, Outcome::MinOff},
        {{"FAN_MAX", "on"}, Outcome::Usage},
        {{"FAN_MAX", "Off"}, Outcome::Usage},
        {{"FAN_MAX", "O"}, Outcome::Usage},
        {{"FAN_MAX", "OF"}, Outcome::Usage},
        {{"FAN_MAX", ""}, Outcome::Usage},
        {{"FAN_MAX", " ON"}, Outcome::Usage},
        {{"fan_max", "ON"}, Outcome::Usage},
        {{"FAN", "ON"}, Outcome::Usage},
        {{"FAN_MA", "ON"}, Outcome::Usage},
        {{"FAN_MID", "ON"}, Outcome::Usage},
        {{"", "ON"}, Outcome::Usage},
        {{"ON", "FAN_MAX"}, Outcome::Usage},
        {{}, Outcome::Usage},
        {{"FAN_MAX"}, Outcome::Usage},
        {{"FAN_MAX", "ON", "NOW"}, Outcome::Usage},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(joined(c.args));
        two_fan_board();
        two_fan_lines("0", "0", "0");
        const sim::RunResult r = ventctl(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        switch (c.outcome) {
        case Outcome::Usage:
            EXPECT_EQ(r.err, kUsage);
            EXPECT_EQ(writes(r), Lines{});
            break;
        case Outcome::MaxOn:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(45, "1"), value_write(46, "0")}));
            break;
        case Outcome::MaxOff:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(45, "0"), value_write(46, "1")}));
            break;
        case Outcome::MinOn:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(46, "1"), value_write(45, "0")}));
            break;
        case Outcome::MinOff:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(46, "0"), value_write(45, "1")}));
            break;
        }
    }
}

// ---- the single-fan board ------------------------------------------------------

// The board has no line 46 of its own: FAN_MAX writes line 45 alone and
// succeeds, and a line 46 that belongs to other hardware is left alone.
TEST_F(VentctlTest, SingleFanBoardSwitchesLine45Alone) {
    struct Case {
        const char *state;
        const char *start;
        const char *level45;
    };
    const std::vector<Case> cases = {
        {"ON", "0\n", "1\n"}, {"OFF", "1\n", "0\n"}, {"ONWARD", "0\n", "1\n"}, {"OFFSET", "1\n", "0\n"},
    };
    for (const bool other_line46 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string("FAN_MAX ") + c.state +
                         (other_line46 ? ", line 46 exported by other hardware" : ""));
            sim::remove_path(root, "fs/sys/class/gpio/gpio46");
            single_fan_board();
            line(45, "out", c.start);
            if (other_line46) {
                line(46, "out", "1\n");
            }
            const sim::RunResult r = ventctl({"FAN_MAX", c.state});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(writes(r), (Lines{value_write(45, std::string(c.level45, 1))}));
            EXPECT_EQ(level(45), c.level45);
            for (const std::string &l : sim::trace_lines(r.trace)) {
                EXPECT_EQ(l.find("gpio46"), std::string::npos) << l;
            }
            if (other_line46) {
                EXPECT_EQ(level(46), "1\n");
            }
        }
    }
}

TEST_F(VentctlTest, SingleFanBoardSwitchFailsWhenLine45CannotBeOpened) {
    single_fan_board();
    single_fan_lines("1");
    fault("fopen path=/sys/class/gpio/gpio45/value\n");
    const sim::RunResult r = ventctl({"FAN_MAX", "OFF"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: Failed to set GPIO value.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(writes(r), Lines{});
    EXPECT_EQ(level(45), "1\n");
}

// FAN_MIN is refused on the single-fan board, but only once the words are
// well formed: the argument check comes first.
TEST_F(VentctlTest, SingleFanBoardRefusesFanMin) {
    const std::vector<WordCase> cases = {
        {{"FAN_MIN", "ON"}, Outcome::MinOn},
        {{"FAN_MIN", "OFF"}, Outcome::MinOff},
        {{"FAN_MINIMUM", "ONWARD"}, Outcome::MinOn},
        {{"FAN_MIN", "on"}, Outcome::Usage},
        {{"FAN_MIN", "maybe"}, Outcome::Usage},
        {{"FAN_MIN"}, Outcome::Usage},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(joined(c.args));
        single_fan_board();
        single_fan_lines("1");
        line(46, "out", "1\n");
        const sim::RunResult r = ventctl(c.args);
        EXPECT_EQ(r.out, "");
        if (c.outcome == Outcome::Usage) {
            EXPECT_EQ(r.err, kUsage);
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.err, "ERROR: Does not support FAN_MIN for KRV-PX.\n");
            EXPECT_EQ(r.status, 255);
        }
        EXPECT_EQ(writes(r), Lines{});
        EXPECT_EQ(level(45), "1\n");
        EXPECT_EQ(level(46), "1\n");
    }
}

// ---- levels survive into later runs ---------------------------------------------

TEST_F(VentctlTest, LevelsSetAreReadBackByVentstat) {
    struct Step {
        std::vector<std::string> ventctl_args;
        const char *report;
    };
    two_fan_board();
    input_level(42, "1");
    const std::vector<Step> two_fan = {
        {{}, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},  // first run: set-up only
        {{"FAN_MAX", "ON"}, "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n"},
        {{"FAN_MIN", "ON"}, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {{"FAN_MIN", "OFF"}, "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n"},
        {{"FAN_MAX", "OFF"}, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
    };
    for (const Step &s : two_fan) {
        SCOPED_TRACE("two-fan board after ventctl " + joined(s.ventctl_args));
        ventctl(s.ventctl_args);
        const sim::RunResult r = ventstat();
        EXPECT_EQ(r.out, s.report);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(writes(r), Lines{});
    }

    for (const unsigned n : {42U, 45U, 46U}) {
        sim::remove_path(root, "fs/sys/class/gpio/gpio" + std::to_string(n));
    }
    single_fan_board();
    const std::vector<Step> single_fan = {
        {{}, "FAN_MAX: ON\n"},
        {{"FAN_MAX", "OFF"}, "FAN_MAX: OFF\n"},
        {{"FAN_MIN", "ON"}, "FAN_MAX: OFF\n"},  // refused: nothing changes
        {{"FAN_MAX", "ON"}, "FAN_MAX: ON\n"},
    };
    for (const Step &s : single_fan) {
        SCOPED_TRACE("single-fan board after ventctl " + joined(s.ventctl_args));
        ventctl(s.ventctl_args);
        const sim::RunResult r = ventstat();
        EXPECT_EQ(r.out, s.report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(writes(r), Lines{});
    }
    EXPECT_FALSE(exported(46));
}

}  // namespace
}  // namespace fan_test
