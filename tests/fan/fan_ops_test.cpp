// The fan module's operations called directly, for the parts of their
// contracts that the tools never exercise: set-up values other than 0 or 1,
// and the pair switch given fan words the tools would refuse.
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {


class FanOpsTest : public FanTest {
protected:
    sim::RunResult probe(const std::vector<std::string> &args) { return run_tool(FAN_PROBE_BIN, args); }
};

TEST_F(FanOpsTest, Line45SetupRefusesLevelsAboveOne) {
    struct Case {
        const char *value;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"2", "ERROR: Invalid GPIO value 2.\n"},
        {"-1", "ERROR: Invalid GPIO value -1.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::remove_path(root, "fs/sys/class/gpio/gpio45");
        const sim::RunResult r = probe({"max", c.value});
        EXPECT_EQ(r.out, "= -1\n");
        EXPECT_EQ(r.err, c.message);
        // Exported as an output, but the level is not written.
        EXPECT_EQ(writes(r), (Lines{export_write(45), direction_write(45, "out")}));
        for (const std::string &l : fopens(r)) {
            EXPECT_EQ(l.find("gpio45/value"), std::string::npos) << l;
        }
    }
}

// The existence test comes before the value check.
TEST_F(FanOpsTest, Line45InPlaceAnswersZeroWhateverTheValue) {
    for (const char *value : {"0", "1", "2"}) {
        SCOPED_TRACE(value);
        line(45, "out", "1\n");
        const sim::RunResult r = probe({"max", value});
        EXPECT_EQ(r.out, "= 0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(writes(r), Lines{});
    }
}

TEST_F(FanOpsTest, InputLineSetupNeverOpensItsValueFile) {
    const sim::RunResult r = probe({"int"});
    EXPECT_EQ(r.out, "= 0\n");
    EXPECT_EQ(writes(r), (Lines{export_write(42), direction_write(42, "in")}));
    for (const std::string &l : fopens(r)) {
        EXPECT_EQ(l.find("gpio42/value"), std::string::npos) << l;
    }
}

// Without the export file nothing further is opened: the export's open is
// the only one for writing, after the look at a control line's direction.
TEST_F(FanOpsTest, MissingExportFileStopsEverySetup) {
    sim::remove_path(root, "fs/sys/class/gpio/export");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"int"}, {"min"}, {"max", "1"}}) {
        SCOPED_TRACE(args[0]);
        const sim::RunResult r = probe(args);
        EXPECT_EQ(r.out, "= -1\n");
        EXPECT_EQ(r.err, "");
        Lines for_writing;
        for (const std::string &l : fopens(r)) {
            if (l.find(" w = ") != std::string::npos) for_writing.push_back(l);
        }
        EXPECT_EQ(for_writing, Lines{"fopen /sys/class/gpio/export w = -1 ENOENT"}) << r.trace;
        EXPECT_EQ(writes(r), Lines{});
    }
}

// set_fan_state writes the pair whenever it is asked to, on any board; only
// the tool's single-fan path leaves line 46 out.
TEST_F(FanOpsTest, PairSwitchKeepsItsOwnContract) {
    struct Case {
        const char *fan;
        const char *state;
        bool line46;
        const char *result;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"FAN_MAX", "ON", false, "= -1\n", {value_write(45, "1")}},
        {"FAN_MAX", "ON", true, "= 0\n", {value_write(45, "1"), value_write(46, "0")}},
        {"FAN_MAX", "off", true, "= 0\n", {value_write(46, "1"), value_write(45, "0")}},
        {"FAN_MAX", "", true, "= 0\n", {value_write(46, "1"), value_write(45, "0")}},
        {"FAN_MIN", "ONE", true, "= 0\n", {value_write(46, "1"), value_write(45, "0")}},
        {"FAN", "ON", true, "= -1\n", {}},
        {"fan_max", "ON", true, "= -1\n", {}},
        {"", "ON", true, "= -1\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("[") + c.fan + "][" + c.state + "]" + (c.line46 ? "" : " no line 46"));
        sim::remove_path(root, "fs/sys/class/gpio/gpio46");
        line(45, "out", "0\n");
        if (c.line46) {
            line(46, "out", "0\n");
        }
        const sim::RunResult r = probe({"set", c.fan, c.state});
        EXPECT_EQ(r.out, c.result);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(writes(r), Lines(c.written));
        if (c.written.empty()) {
            EXPECT_EQ(fopens(r), Lines{});
        }
    }
}

}  // namespace
}  // namespace fan_test
