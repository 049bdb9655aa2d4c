// Board identification and the one-time set-up of the fan lines, as both
// tools perform it before their own work.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {


// Both tools take the same opening steps; each is checked through either.
enum class Tool { Ventstat, VentctlSwitch, VentctlUsage };

const char *tool_name(Tool t) {
    switch (t) {
    case Tool::Ventstat: return "ventstat";
    case Tool::VentctlSwitch: return "ventctl FAN_MAX ON";
    case Tool::VentctlUsage: return "ventctl (no arguments)";
    }
    return "?";
}

class BoardSetupTest : public FanTest {
public:
    using FanTest::line;
    using FanTest::kept_line;
    using FanTest::input_level;
    using sim::SimTest::root;

protected:
    sim::RunResult run_as(Tool t) {
        switch (t) {
        case Tool::Ventstat: return ventstat();
        case Tool::VentctlSwitch: return ventctl({"FAN_MAX", "ON"});
        case Tool::VentctlUsage: return ventctl({});
        }
        return {};
    }
};

const Tool kAllTools[] = {Tool::Ventstat, Tool::VentctlSwitch, Tool::VentctlUsage};

// ---- board model entry ---------------------------------------------------

struct ModelCase {
    const char *entry;
    int model;  // 0, 1 or -1
};

TEST_F(BoardSetupTest, ModelEntryDecidesTheBoard) {
    const std::string long_tail(200, 'x');
    const std::vector<ModelCase> cases = {
        {"KRV-PX\n", 0},
        {"KRV2-PX\n", 1},
        {"KRV-PX", 0},                  // no newline
        {"KRV-PX rev 3\n", 0},          // suffix ignored
        {"KRV-PXL\n", 0},
        {"KRV2-PX-B\n", 1},
        {"KRV2-PX\nKRV-PX\n", 1},       // only the first line counts
        {"krv-px\n", -1},               // case-sensitive
        {"KRV2-px\n", -1},
        {"KRV3-PX\n", -1},
        {"KRV-P\n", -1},                // shorter than the model string
        {"KRV2-P", -1},
        {" KRV-PX\n", -1},              // must begin the line
        {"\n", -1},
        {"", -1},                       // entry opens but yields no line
        {"\nKRV-PX\n", -1},
    };
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(std::string("entry \"") + sim::escaped(c.entry) + "\"");
        board(c.entry);
        // Lines in place with distinct levels, so the report shows the board.
        two_fan_lines("1", "0", "0");
        const sim::RunResult r = ventstat();
        switch (c.model) {
        case 0:
            EXPECT_EQ(r.out, "FAN_MAX: ON\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            break;
        case 1:
            EXPECT_EQ(r.out, "FAN_MAX: ON\nFAN_INT: OFF\nFAN_MIN: OFF\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            break;
        default:
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ERROR: Failed to get board model.\n");
            EXPECT_EQ(r.status, 255);
            break;
        }
        EXPECT_EQ(writes(r), Lines{});
    }
}

TEST_F(BoardSetupTest, LongFirstLineIsReadWithinBounds) {
    board("KRV2-PX" + std::string(500, '-') + "\nKRV-PX\n");
    two_fan_lines("0", "1", "1");
    const sim::RunResult r = ventstat();
    EXPECT_EQ(r.out, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n");
    EXPECT_EQ(r.status, 0);

    board(std::string(500, 'Z') + "KRV-PX\n");
    const sim::RunResult unknown = ventstat();
    EXPECT_EQ(unknown.err, "ERROR: Failed to get board model.\n");
    EXPECT_EQ(unknown.status, 255);
}

// An unknown or missing board ends every run before any line is looked at,
// even a ventctl run whose arguments would only earn the usage text.
TEST_F(BoardSetupTest, UnknownBoardTouchesNoLine) {
    const std::vector<std::vector<std::string>> ventctl_args = {
        {}, {"FAN_MAX", "ON"}, {"FAN_MIN", "OFF"}, {"bogus"}};
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "entry missing" : "entry names another model");
        if (missing) {
            sim::remove_path(root, "fs/proc/sysboard/boardmodel");
        } else {
            board("KRV3-PX\n");
        }
        std::vector<sim::RunResult> runs = {ventstat(), ventstat({"FAN_MAX"})};
        for (const auto &args : ventctl_args) {
            runs.push_back(ventctl(args));
        }
        for (const sim::RunResult &r : runs) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ERROR: Failed to get board model.\n");
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(sim::trace_lines(r.trace, "stat "), Lines{});
            EXPECT_EQ(fopens(r), (Lines{"fopen /proc/sysboard/boardmodel r = " + std::string(missing ? "-1 ENOENT" : "0")}));
        }
    }
}

// ---- first run on a fresh board --------------------------------------------

TEST_F(BoardSetupTest, FirstRunSetsUpSingleFanBoard) {
    for (const Tool t : kAllTools) {
        SCOPED_TRACE(tool_name(t));
        sim::remove_path(root, "fs/sys/class/gpio/gpio45");
        sim::remove_path(root, "fs/sys/class/gpio/gpio46");
        single_fan_board();
        const sim::RunResult r = run_as(t);
        Lines expected = single_fan_setup();
        if (t == Tool::VentctlSwitch) {
            expected.push_back(value_write(45, "1"));
        }
        EXPECT_EQ(writes(r), Lines(expected));
        EXPECT_EQ(level(45), "1\n");
        EXPECT_FALSE(exported(42));
        EXPECT_FALSE(exported(46));
    }
}

TEST_F(BoardSetupTest, FirstRunSetsUpTwoFanBoardInOrder) {
    for (const Tool t : kAllTools) {
        SCOPED_TRACE(tool_name(t));
        for (const unsigned n : {42U, 45U, 46U}) {
            sim::remove_path(root, "fs/sys/class/gpio/gpio" + std::to_string(n));
        }
        two_fan_board();
        input_level(42, "1");
        const sim::RunResult r = run_as(t);
        Lines expected = two_fan_setup();
        if (t == Tool::VentctlSwitch) {
            expected.push_back(value_write(45, "1"));
            expected.push_back(value_write(46, "0"));
        }
        EXPECT_EQ(writes(r), Lines(expected));
        if (t == Tool::Ventstat) {
            EXPECT_EQ(r.out, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n");
            EXPECT_EQ(level(45), "0\n");
            EXPECT_EQ(level(46), "1\n");
        }
    }
}

// The input line's value file is never opened for writing, and the files
// are opened with the modes the kernel interface expects.
TEST_F(BoardSetupTest, FirstRunOpensFilesInOrderWithTheirModes) {
    two_fan_board();
    const sim::RunResult r = ventstat();
    std::vector<std::string> opened;
    for (const std::string &l : fopens(r)) {
        opened.push_back(l.substr(0, l.find(" = ")));
    }
    EXPECT_EQ(opened, (Lines{"fopen /proc/sysboard/boardmodel r",
                                    "fopen /sys/class/gpio/gpio45/direction r",
                                    "fopen /sys/class/gpio/export w",
                                    "fopen /sys/class/gpio/gpio46/direction r",
                                    "fopen /sys/class/gpio/export w",
                                    "fopen /sys/class/gpio/gpio46/direction w",
                                    "fopen /sys/class/gpio/gpio45/direction w",
                                    "fopen /sys/class/gpio/export w",
                                    "fopen /sys/class/gpio/gpio42/direction w",
                                    "fopen /sys/class/gpio/gpio46/direction r",
                                    "fopen /sys/class/gpio/gpio45/value r",
                                    "fopen /sys/class/gpio/gpio42/value r",
                                    "fopen /sys/class/gpio/gpio46/value r"}));
    EXPECT_EQ(r.out, "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// ---- later runs ------------------------------------------------------------

// Lines in place are left exactly as found, whatever their direction or level.
TEST_F(BoardSetupTest, LinesInPlaceAreLeftUntouched) {
    for (const Tool t : {Tool::Ventstat, Tool::VentctlUsage}) {
        SCOPED_TRACE(tool_name(t));
        single_fan_board();
        line(45, "out", "0\n");  // not the level a set-up would leave
        sim::RunResult r = run_as(t);
        EXPECT_EQ(writes(r), Lines{});
        EXPECT_EQ(level(45), "0\n");
        EXPECT_EQ(get("fs/sys/class/gpio/gpio45/direction"), "out\n");

        two_fan_board();
        two_fan_lines("1", "1", "0");
        r = run_as(t);
        EXPECT_EQ(writes(r), Lines{});
        EXPECT_EQ(level(45), "1\n");
        EXPECT_EQ(level(46), "0\n");
        EXPECT_EQ(r.status, 0);
    }
}

// Only a line whose two files are both present counts as set up: either
// one missing starts the full set-up again, export included.
TEST_F(BoardSetupTest, HalfPresentLineIsSetUpAgain) {
    single_fan_board();
    line(45, "out", "0\n");
    sim::remove_path(root, "fs/sys/class/gpio/gpio45/value");
    sim::RunResult r = ventstat();
    // The kernel refuses the second export; that goes unnoticed.
    EXPECT_EQ(writes(r), (Lines{"write /sys/class/gpio/export \"45\\n\" = -1 EBUSY",
                                direction_write(45, "high")}));
    EXPECT_EQ(r.out, "FAN_MAX: ON\n");
    EXPECT_EQ(r.status, 0);

    // Without its direction file the line can't be given a direction.
    line(45, "out", "0\n");
    sim::remove_path(root, "fs/sys/class/gpio/gpio45/direction");
    r = ventstat();
    EXPECT_EQ(writes(r), (Lines{"write /sys/class/gpio/export \"45\\n\" = -1 EBUSY"}));
    EXPECT_EQ(r.err, "ERROR: Failed to initialize FAN_MAX GPIO.\n");
    EXPECT_EQ(r.status, 255);
}

// A line unexported by something else is set up again, initial level included.
TEST_F(BoardSetupTest, UnexportedLineGetsItsInitialLevelBack) {
    two_fan_board();
    two_fan_lines("1", "0", "0");
    sim::remove_path(root, "fs/sys/class/gpio/gpio46");
    const sim::RunResult r = ventstat();
    EXPECT_EQ(writes(r), (Lines{export_write(46), direction_write(46, "high")}));
    EXPECT_EQ(r.out, "FAN_MAX: ON\nFAN_INT: OFF\nFAN_MIN: ON\n");
}

// Line 45 set up on a two-fan board starts at 0 only beside a line 46 that
// drives 1. A line 46 in place at 0, or one that can't be read, gets line 45
// high: never both fans off. A line 46 that is absent (never exported, or
// unexported while the chip kept driving it, maybe at 0) or an input is set
// up first, with its own starting 1, and line 45 then starts at 0 as ever.
TEST_F(BoardSetupTest, Line45SetUpBesideALowLine46StartsHigh) {
    struct Partner {
        const char *label;
        const char *direction;  // nullptr: never exported
        const char *value;
        bool kept;              // unexported, the chip keeping direction and value
        const char *max_level;  // what line 45 starts at beside it
        bool settled;           // line 46 is driven to 1 before line 45 is driven
    };
    const std::vector<Partner> partners = {
        {"46 at 0", "out", "0", false, "high", false},
        {"46 unreadable", "out", "x", false, "high", false},
        {"46 at 1", "out", "1", false, "low", false},
        {"46 an input", "in", "0", false, "low", true},
        {"46 never exported", nullptr, "", false, "low", true},
        {"46 unexported driving 0", "out", "0", true, "low", true},
        {"46 unexported driving 1", "out", "1", true, "low", true},
        {"46 unexported as an input", "in", "0", true, "low", true},
    };
    struct Max {
        const char *label;
        void (*prepare)(BoardSetupTest &t);
        bool exports;
    };
    const std::vector<Max> maxes = {
        {"45 never exported", [](BoardSetupTest &) {}, true},
        {"45 an input at 0", [](BoardSetupTest &t) { t.line(45, "in", "0\n"); }, false},
        {"45 an input at 1", [](BoardSetupTest &t) { t.line(45, "in", "1\n"); }, false},
        {"45 unexported as an input", [](BoardSetupTest &t) { t.kept_line(45, "in", "0"); }, true},
        {"45 without its value file",
         [](BoardSetupTest &t) {
             t.line(45, "out", "1\n");
             sim::remove_path(t.root, "fs/sys/class/gpio/gpio45/value");
         },
         true},
    };
    for (const Partner &p : partners) {
        for (const Max &m : maxes) {
            for (const bool report : {true, false}) {
                SCOPED_TRACE(std::string(p.label) + ", " + m.label + (report ? ", ventstat" : ", ventctl usage"));
                fresh_board(true);
                line(42, "in", "1\n");
                if (p.direction != nullptr && p.kept) kept_line(46, p.direction, p.value);
                if (p.direction != nullptr && !p.kept) line(46, p.direction, std::string(p.value) + "\n");
                m.prepare(*this);
                const sim::RunResult r = report ? ventstat() : ventctl({});
                const Lines w = writes(r);
                ASSERT_GE(w.size(), 1U) << r.trace;
                const std::string dir45 = direction_write(45, p.max_level);
                const auto at45 = std::find(w.begin(), w.end(), dir45);
                ASSERT_NE(at45, w.end()) << r.trace;
                EXPECT_EQ(std::count(w.begin(), w.end(), dir45), 1) << r.trace;
                if (m.exports) {
                    EXPECT_EQ(w.front().rfind("write /sys/class/gpio/export \"45\\n\"", 0), 0U) << r.trace;
                }
                const auto at46 = std::find(w.begin(), w.end(), direction_write(46, "high"));
                if (p.settled) {
                    EXPECT_LT(at46 - w.begin(), at45 - w.begin()) << "line 46 not at 1 before line 45\n" << r.trace;
                } else {
                    EXPECT_EQ(at46, w.end()) << r.trace;
                }
                EXPECT_EQ(level(45), std::string(p.max_level) == "high" ? "1\n" : "0\n");
                EXPECT_TRUE(level(45) == "1\n" || level(46) == "1\n") << "both fans off";
                if (!p.settled && std::string(p.value) == "0") {
                    EXPECT_EQ(level(46), "0\n") << "the running fan's level is kept";
                }
                EXPECT_EQ(r.status, 0);
            }
        }
    }
}

// Lines unexported while the chip kept driving them, as a careless
// administrator or an interrupted program leaves them: every request of
// either tool, on either board, sets the board up without ever driving
// lines 45 and 46 both low, and ends with the levels asked for or reported.
TEST_F(BoardSetupTest, LinesUnexportedWhileDrivingNeverLeaveBothFansOff) {
    struct KeptStart {
        const char *label;
        bool two_fan;
        void (*prepare)(BoardSetupTest &t);
        char max, min;       // what 45 and 46 drive before the run: '0', '1', or 'i' (input)
        const char *report;  // ventstat's report
    };
    const std::vector<KeptStart> starts = {
        {"both unexported after FAN_MAX ON", true,
         [](BoardSetupTest &t) {
             t.kept_line(45, "out", "1");
             t.kept_line(46, "out", "0");
         },
         '1', '0', "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"both unexported after FAN_MIN ON", true,
         [](BoardSetupTest &t) {
             t.kept_line(45, "out", "0");
             t.kept_line(46, "out", "1");
         },
         '0', '1', "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"46 unexported at 0 beside 45 at 1", true,
         [](BoardSetupTest &t) {
             t.line(45, "out", "1\n");
             t.kept_line(46, "out", "0");
         },
         '1', '0', "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"46 unexported at 0 beside 45 an input", true,
         [](BoardSetupTest &t) {
             t.line(45, "in", "0\n");
             t.kept_line(46, "out", "0");
         },
         'i', '0', "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"46 unexported at 0 beside 45 never exported", true,
         [](BoardSetupTest &t) { t.kept_line(46, "out", "0"); }, 'i', '0',
         "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"45 unexported at 0 beside 46 at 1", true,
         [](BoardSetupTest &t) {
             t.kept_line(45, "out", "0");
             t.line(46, "out", "1\n");
         },
         '0', '1', "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"45 unexported at 1 beside 46 at 0", true,
         [](BoardSetupTest &t) {
             t.kept_line(45, "out", "1");
             t.line(46, "out", "0\n");
         },
         '1', '0', "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n"},
        {"45 unexported at 0", false, [](BoardSetupTest &t) { t.kept_line(45, "out", "0"); }, '0', 'i',
         "FAN_MAX: ON\n"},
        {"45 unexported at 1", false, [](BoardSetupTest &t) { t.kept_line(45, "out", "1"); }, '1', 'i',
         "FAN_MAX: ON\n"},
    };
    const std::vector<std::vector<std::string>> requests = {
        {}, {"FAN_MAX", "ON"}, {"FAN_MAX", "OFF"}, {"FAN_MIN", "ON"}, {"FAN_MIN", "OFF"}};
    for (const KeptStart &k : starts) {
        for (const auto &req : requests) {
            SCOPED_TRACE(std::string(k.label) + ", " + (req.empty() ? "ventstat" : "ventctl " + req[0] + " " + req[1]));
            fresh_board(k.two_fan);
            if (k.two_fan) line(42, "in", "1\n");
            input_level(42, "1");
            k.prepare(*this);
            const sim::RunResult r = req.empty() ? ventstat() : ventctl(req);
            // The levels step by step, as the kernel applies the writes.
            char now[2] = {k.max, k.min};
            for (const std::string &w : writes(r)) {
                for (const unsigned n : {45U, 46U}) {
                    char &d = now[n == 45 ? 0 : 1];
                    if (w == direction_write(n, "high") || w == value_write(n, "1")) d = '1';
                    if (w == direction_write(n, "low") || w == value_write(n, "0")) d = '0';
                    if (w == direction_write(n, "in")) d = 'i';
                }
                if (k.two_fan) {
                    EXPECT_FALSE(now[0] == '0' && now[1] == '0') << "both low after " << w << "\n" << r.trace;
                }
            }
            if (!k.two_fan && !req.empty() && req[0] == "FAN_MIN") {
                EXPECT_EQ(r.err, "ERROR: Does not support FAN_MIN for KRV-PX.\n");
                EXPECT_EQ(r.status, 255);
                continue;
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            if (req.empty()) {
                EXPECT_EQ(r.out, k.report) << r.trace;
                EXPECT_EQ(level(45), std::string(k.report).rfind("FAN_MAX: ON", 0) == 0 ? "1\n" : "0\n");
                if (k.two_fan) {
                    EXPECT_EQ(level(46), std::string(k.report).find("FAN_MIN: ON") != std::string::npos ? "1\n" : "0\n");
                }
            } else {
                const bool max_on = (req[0] == "FAN_MAX") == (req[1] == "ON");
                EXPECT_EQ(level(45), max_on ? "1\n" : "0\n") << r.trace;
                if (k.two_fan) {
                    EXPECT_EQ(level(46), max_on ? "0\n" : "1\n") << r.trace;
                }
            }
        }
    }
}

// ---- set-up failures ---------------------------------------------------------

struct SetupFailure {
    const char *label;
    bool two_fan;
    std::vector<unsigned> in_place;  // lines already set up
    const char *faults;
    const char *message;
    std::vector<std::string> written;  // what reaches the files before the failure
};

TEST_F(BoardSetupTest, SetupFailureEndsTheRunWithItsMessage) {
    const std::vector<SetupFailure> cases = {
        {"single: export unopenable", false, {}, "fopen path=/sys/class/gpio/export\n",
         "ERROR: Failed to initialize FAN_MAX GPIO.\n", {}},
        {"single: direction unopenable", false, {}, "fopen path=/sys/class/gpio/gpio45/direction ENOENT\n",
         "ERROR: Failed to initialize FAN_MAX GPIO.\n", {export_write(45)}},
        {"single: direction refused", false, {}, "write path=/sys/class/gpio/gpio45/direction EPERM\n",
         "ERROR: Failed to initialize FAN_MAX GPIO.\n",
         {export_write(45), "write /sys/class/gpio/gpio45/direction \"high\\n\" = -1 EPERM (injected)"}},
        {"two: line 45 export unopenable", true, {}, "fopen path=/sys/class/gpio/export\n",
         "ERROR: Failed to initialize FAN_MAX GPIO.\n", {}},
        {"two: line 42 export unopenable", true, {45}, "fopen path=/sys/class/gpio/export\n",
         "ERROR: Failed to initialize FAN_INT GPIO.\n", {}},
        {"two: line 42 direction unopenable", true, {45}, "fopen path=/sys/class/gpio/gpio42/direction EACCES\n",
         "ERROR: Failed to initialize FAN_INT GPIO.\n", {export_write(42)}},
        {"two: line 42 direction refused", true, {45}, "write path=/sys/class/gpio/gpio42/direction EIO\n",
         "ERROR: Failed to initialize FAN_INT GPIO.\n",
         {export_write(42), "write /sys/class/gpio/gpio42/direction \"in\\n\" = -1 EIO (injected)"}},
        {"two: line 46 export unopenable", true, {45, 42}, "fopen path=/sys/class/gpio/export\n",
         "ERROR: Failed to initialize FAN_MIN GPIO.\n", {}},
        {"two: line 46 direction unopenable", true, {45, 42}, "fopen path=/sys/class/gpio/gpio46/direction ENOENT\n",
         "ERROR: Failed to initialize FAN_MIN GPIO.\n", {export_write(46)}},
        {"two: line 46 direction refused", true, {45, 42}, "write path=/sys/class/gpio/gpio46/direction EPERM\n",
         "ERROR: Failed to initialize FAN_MIN GPIO.\n",
         {export_write(46), "write /sys/class/gpio/gpio46/direction \"high\\n\" = -1 EPERM (injected)"}},
        // Line 46 refuses its starting level before line 45's is chosen:
        // line 45 starts high beside it, and line 46's own set-up fails.
        {"two: fresh, line 46 direction refused", true, {}, "write path=/sys/class/gpio/gpio46/direction EIO\n",
         "ERROR: Failed to initialize FAN_MIN GPIO.\n",
         {export_write(45), export_write(46),
          "write /sys/class/gpio/gpio46/direction \"high\\n\" = -1 EIO (injected)", direction_write(45, "high"),
          export_write(42), direction_write(42, "in"),
          "write /sys/class/gpio/gpio46/direction \"high\\n\" = -1 EIO (injected)"}},
    };
    for (const SetupFailure &c : cases) {
        for (const Tool t : kAllTools) {
            SCOPED_TRACE(std::string(c.label) + " / " + tool_name(t));
            fresh_board(c.two_fan);
            for (const unsigned n : c.in_place) {
                line(n, n == 42 ? "in" : "out", "1\n");
            }
            fault(c.faults);
            const sim::RunResult r = run_as(t);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(writes(r), Lines(c.written));
        }
    }
}

// A look at a line in place that fails other than with ENOENT, whether its
// status query, the open of its direction file or the reading of it, says
// nothing about the line: the set-up fails with its message and writes
// nothing, and the fan that runs keeps running. Only an absent file means a
// line to set up.
TEST_F(BoardSetupTest, FailedLookAtALineInPlaceWritesNothing) {
    struct Case {
        const char *faults;       // "" when the direction file is emptied instead
        unsigned emptied;         // line whose direction file reads nothing
        const char *message;
    };
    const std::vector<Case> cases = {
        {"fopen path=/sys/class/gpio/gpio45/direction EIO\n", 0, "ERROR: Failed to initialize FAN_MAX GPIO.\n"},
        {"stat path=/sys/class/gpio/gpio45/value ENOMEM\n", 0, "ERROR: Failed to initialize FAN_MAX GPIO.\n"},
        {"fopen path=/sys/class/gpio/gpio45/direction ENFILE\n", 0, "ERROR: Failed to initialize FAN_MAX GPIO.\n"},
        {"", 45, "ERROR: Failed to initialize FAN_MAX GPIO.\n"},
        {"stat path=/sys/class/gpio/gpio42/direction EIO\n", 0, "ERROR: Failed to initialize FAN_INT GPIO.\n"},
        {"stat path=/sys/class/gpio/gpio46/value ENFILE\n", 0, "ERROR: Failed to initialize FAN_MIN GPIO.\n"},
        {"fopen path=/sys/class/gpio/gpio46/direction EIO\n", 0, "ERROR: Failed to initialize FAN_MIN GPIO.\n"},
        {"", 46, "ERROR: Failed to initialize FAN_MIN GPIO.\n"},
    };
    for (const Case &c : cases) {
        for (const Tool t : kAllTools) {
            SCOPED_TRACE(std::string(*c.faults ? c.faults : "direction file empty on line " + std::to_string(c.emptied)) +
                         " / " + tool_name(t));
            sim::remove_path(root, "faults");
            two_fan_board();
            two_fan_lines("1", "0", "0");  // FAN_MAX running
            if (*c.faults) fault(c.faults);
            if (c.emptied != 0) put("fs" + gpio_dir(c.emptied) + "/direction", "");
            const sim::RunResult r = run_as(t);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(writes(r), Lines{});
            EXPECT_EQ(level(45), "1\n");
            EXPECT_EQ(level(46), "0\n");
        }
    }
}

// ---- recovery after an interrupted set-up ---------------------------------------

// A first run interrupted at any step of the set-up, by a file that does not
// open or by a write the kernel refuses, can leave a line exported as an
// input. The next clean run repairs the board: lines 45 and 46 end as
// outputs, and the switch and the report that follow are right.
TEST_F(BoardSetupTest, CleanRunRepairsASetUpInterruptedAtAnyStep) {
    struct Board {
        bool two_fan;
        int opens;   // fopen calls of an undisturbed first set-up (board model included)
        int writes;  // writes of an undisturbed first set-up
        std::vector<std::string> repair_switch;
        const char *report;  // ventstat after the repairing switch
        const char *level45;
    };
    const std::vector<Board> boards = {
        {true, 7, 6, {"FAN_MIN", "ON"}, "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n", "0\n"},
        {false, 3, 2, {"FAN_MAX", "OFF"}, "FAN_MAX: OFF\n", "0\n"},
    };
    for (const Board &b : boards) {
        std::vector<std::string> interruptions;
        for (int k = 1; k <= b.opens; ++k) interruptions.push_back("fopen " + std::to_string(k) + " EACCES\n");
        for (int k = 1; k <= b.writes; ++k) interruptions.push_back("write " + std::to_string(k) + " EIO\n");
        for (const std::string &interruption : interruptions) {
            SCOPED_TRACE(std::string(b.two_fan ? "two-fan" : "single-fan") + " board, first run with " +
                         interruption);
            fresh_board(b.two_fan);
            input_level(42, "1");
            fault(interruption);
            (void)ventstat();
            sim::remove_path(root, "faults");

            const sim::RunResult fix = ventctl(b.repair_switch);
            EXPECT_EQ(fix.err, "");
            EXPECT_EQ(fix.status, 0);
            EXPECT_EQ(get("fs/sys/class/gpio/gpio45/direction"), "out\n");
            EXPECT_EQ(level(45), b.level45);
            if (b.two_fan) {
                EXPECT_EQ(get("fs/sys/class/gpio/gpio46/direction"), "out\n");
                EXPECT_EQ(level(46), "1\n");
                EXPECT_EQ(get("fs/sys/class/gpio/gpio42/direction"), "in\n");
            }
            const sim::RunResult report = ventstat();
            EXPECT_EQ(report.out, b.report);
            EXPECT_EQ(report.err, "");
            EXPECT_EQ(report.status, 0);
            EXPECT_EQ(writes(report), Lines{});
        }
    }
}

// A control line found exported as an input is not reported as the fan's
// state: the report repairs it first, without exporting it again.
TEST_F(BoardSetupTest, ReportRepairsAControlLineLeftAsAnInput) {
    struct Case {
        unsigned line;
        Lines written;
        const char *out;
    };
    const std::vector<Case> cases = {
        {45, {direction_write(45, "low")}, "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n"},
        {46, {direction_write(46, "high")}, "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        two_fan_board();
        two_fan_lines("0", "0", "1");
        line(c.line, "in", "1\n");  // floating
        input_level(c.line, "1");
        const sim::RunResult r = ventstat();
        EXPECT_EQ(writes(r), c.written);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        sim::remove_path(root, "gpio/input" + std::to_string(c.line));
    }
}

// A kernel that refuses the export leaves no line behind; the refusal itself
// goes unnoticed and the run fails at the direction file.
TEST_F(BoardSetupTest, RefusedExportFailsAtTheDirectionFile) {
    single_fan_board();
    put("gpio/refuse_export", "");
    const sim::RunResult r = ventctl({"FAN_MAX", "ON"});
    EXPECT_EQ(r.err, "ERROR: Failed to initialize FAN_MAX GPIO.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(writes(r), (Lines{"write /sys/class/gpio/export \"45\\n\" = -1 EINVAL"}));
    EXPECT_FALSE(exported(45));
}

// Set-up comes before the arguments are looked at.
TEST_F(BoardSetupTest, UsageRunStillSetsUpTheBoard) {
    two_fan_board();
    const sim::RunResult r = ventctl({"FAN_MAX", "on"});
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(writes(r), Lines(two_fan_setup()));
}

}  // namespace
}  // namespace fan_test
