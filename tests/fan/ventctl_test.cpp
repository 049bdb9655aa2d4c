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

// The line that goes to 1 is written first, so that between the two writes
// both fans run rather than neither.
TEST_F(VentctlTest, TwoFanBoardSwitchesThePairHighLineFirst) {
    const std::vector<SwitchCase> cases = {
        {"FAN_MAX", "ON", {value_write(45, "1"), value_write(46, "0")}, "1\n", "0\n"},
        {"FAN_MAX", "OFF", {value_write(46, "1"), value_write(45, "0")}, "0\n", "1\n"},
        {"FAN_MIN", "ON", {value_write(46, "1"), value_write(45, "0")}, "0\n", "1\n"},
        {"FAN_MIN", "OFF", {value_write(45, "1"), value_write(46, "0")}, "1\n", "0\n"},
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

// A line that does not take its level, whether its value file does not open
// or the kernel refuses the level at the flush, fails the run and stops the
// switch there. The line going to 1 comes first, so a failed switch leaves
// at most both lines high, never both low: some fan always runs.
TEST_F(VentctlTest, FailedLineOfThePairFailsTheSwitch) {
    enum class How { Unopenable, Refused };
    struct Case {
        const char *board;
        std::vector<std::string> args;
        unsigned failing;
        How how;
        Lines written;  // a trailing "!" marks the write the kernel refused
        const char *level45;
        const char *level46;
    };
    // Every case starts with FAN_MIN running: 45 at 0, 46 at 1.
    const std::vector<Case> cases = {
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 45, How::Unopenable, {}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 45, How::Refused, {value_write(45, "1") + "!"}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MAX", "OFF"}, 45, How::Unopenable, {value_write(46, "1")}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MAX", "OFF"}, 46, How::Refused, {value_write(46, "1") + "!"}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "OFF"}, 46, How::Unopenable, {value_write(45, "1")}, "1\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "OFF"}, 46, How::Refused, {value_write(45, "1"), value_write(46, "0") + "!"},
         "1\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "ON"}, 46, How::Refused, {value_write(46, "1") + "!"}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "ON"}, 46, How::Unopenable, {}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "OFF"}, 45, How::Refused, {value_write(45, "1") + "!"}, "0\n", "1\n"},
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 46, How::Unopenable, {value_write(45, "1")}, "1\n", "1\n"},
        {kTwoFanEntry, {"FAN_MAX", "ON"}, 46, How::Refused, {value_write(45, "1"), value_write(46, "0") + "!"},
         "1\n", "1\n"},
        {kTwoFanEntry, {"FAN_MIN", "OFF"}, 45, How::Unopenable, {}, "0\n", "1\n"},
        {kSingleFanEntry, {"FAN_MAX", "ON"}, 45, How::Refused, {value_write(45, "1") + "!"}, "0\n", "1\n"},
    };
    for (const Case &c : cases) {
        const std::string file = gpio_dir(c.failing) + "/value";
        SCOPED_TRACE(std::string(c.board == kTwoFanEntry ? "two-fan " : "single-fan ") + c.args[0] + " " +
                     c.args[1] + ", " + file + (c.how == How::Refused ? " refuses the level" : " unopenable"));
        board(c.board);
        two_fan_lines("0", "0", "1");
        fault((c.how == How::Refused ? "write path=" + file + " EPERM\n" : "fopen path=" + file + " EACCES\n"));
        const sim::RunResult r = ventctl(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: Failed to set GPIO value.\n");
        EXPECT_EQ(r.status, 255);
        Lines seen;
        for (const std::string &w : writes(r)) {
            const size_t at = w.rfind(" = -1 EPERM (injected)");
            seen.push_back(at == std::string::npos ? w : w.substr(0, at) + " = 2!");
        }
        EXPECT_EQ(seen, c.written);
        EXPECT_EQ(level(45), c.level45);
        EXPECT_EQ(level(46), c.level46);
    }
}

// A line exported as an input by something else is not in place: the set-up
// makes it an output again, with its initial level, before the switch.
TEST_F(VentctlTest, LineLeftAsAnInputIsMadeAnOutputBeforeTheSwitch) {
    for (const unsigned input : {45U, 46U}) {
        SCOPED_TRACE("line " + std::to_string(input) + " an input");
        two_fan_board();
        two_fan_lines("0", "0", "1");
        line(input, "in", "0\n");
        const sim::RunResult r = ventctl({"FAN_MAX", "ON"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        Lines expected = {direction_write(input, input == 45 ? "low" : "high")};
        expected.push_back(value_write(45, "1"));
        expected.push_back(value_write(46, "0"));
        EXPECT_EQ(writes(r), expected);
        EXPECT_EQ(level(45), "1\n");
        EXPECT_EQ(level(46), "0\n");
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
            EXPECT_EQ(writes(r), (Lines{value_write(46, "1"), value_write(45, "0")}));
            break;
        case Outcome::MinOn:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(46, "1"), value_write(45, "0")}));
            break;
        case Outcome::MinOff:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(writes(r), (Lines{value_write(45, "1"), value_write(46, "0")}));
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

// A run allocates nothing of its own: no heap call from the program's code,
// and every stream it opens (the set-up's, the level files', standard
// output) has a buffer of its own, so the C library allocates none of 1 KiB
// or more. Only the C library's small records of its streams come from the
// heap.
TEST_F(VentctlTest, RunsAllocateNothingOfTheirOwn) {
#ifdef ALLOC_PROBE_UNUSABLE
    GTEST_SKIP() << "the allocator is the sanitizers' here, or the tools run under an emulator";
#else
    struct Case {
        const char *label;
        bool fresh;
        std::vector<std::string> args;  // empty: ventstat
    };
    const std::vector<Case> cases = {
        {"switch, lines in place", false, {"FAN_MAX", "ON"}},
        {"switch, first set-up", true, {"FAN_MIN", "OFF"}},
        {"ventstat, lines in place", false, {}},
        {"ventstat, first set-up", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_board(true);
        if (!c.fresh) two_fan_lines("0", "1", "1");
        sim::remove_path(root, "alloc");
        sim::RunOptions opt;
        opt.env = {std::string("LD_PRELOAD=") + ALLOC_PROBE_LIB, "ALLOC_PROBE_OUT=" + root + "/alloc"};
        const sim::RunResult r = run_tool(c.args.empty() ? sim::ventstat_bin() : sim::ventctl_bin(), c.args, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(get("alloc"), "own=0 large=0\n");
    }
#endif
}

}  // namespace
}  // namespace fan_test
