// Every file open of a run failing in turn: each run must end cleanly
// (no crash, no sanitizer report: stderr is compared whole) with the
// message and status that belong to the step that failed.
#include <functional>
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {

constexpr const char *kModel = "ERROR: Failed to get board model.\n";
constexpr const char *kMax = "ERROR: Failed to initialize FAN_MAX GPIO.\n";
constexpr const char *kInt = "ERROR: Failed to initialize FAN_INT GPIO.\n";
constexpr const char *kMin = "ERROR: Failed to initialize FAN_MIN GPIO.\n";
constexpr const char *kSet = "ERROR: Failed to set GPIO value.\n";

class FaultSweepTest;

struct SweepRow {
    const char *out;
    const char *err;
    int status;
};

struct Scenario {
    const char *label;
    std::function<void(FaultSweepTest &)> prepare;
    bool ventstat;
    std::vector<std::string> args;
    const char *call;  // "fopen" or "stat"
    // Row k is the outcome when the (k+1)-th call fails; the last row is
    // the run in which no call fails.
    std::vector<SweepRow> rows;
};

class FaultSweepTest : public FanTest {
public:
    using FanTest::input_level;
    using FanTest::line;
    using FanTest::single_fan_board;
    using FanTest::two_fan_board;
    using FanTest::two_fan_lines;

protected:
    void sweep(const Scenario &s) {
        SCOPED_TRACE(s.label);
        // The table must cover every call of the undisturbed run.
        prepare_fresh(s);
        const sim::RunResult baseline = launch(s);
        // The lock's lstat of its path counts as a stat.
        size_t calls = sim::trace_lines(baseline.trace, std::string(s.call) + " ").size();
        if (std::string(s.call) == "stat") calls += sim::trace_lines(baseline.trace, "lstat ").size();
        ASSERT_EQ(calls + 1, s.rows.size()) << baseline.trace;

        for (size_t k = 0; k < s.rows.size(); ++k) {
            SCOPED_TRACE(std::string(s.call) + " " + std::to_string(k + 1) + " fails");
            prepare_fresh(s);
            fault(std::string(s.call) + " " + std::to_string(k + 1) + "\n");
            const sim::RunResult r = launch(s);
            const SweepRow &row = s.rows[k];
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(r.status, row.status);
            const bool injected = r.trace.find("(injected)") != std::string::npos;
            EXPECT_EQ(injected, k + 1 < s.rows.size()) << r.trace;
        }
    }

private:
    void prepare_fresh(const Scenario &s) {
        for (const unsigned n : {42U, 45U, 46U}) {
            sim::remove_path(root, "fs/sys/class/gpio/gpio" + std::to_string(n));
        }
        sim::remove_path(root, "faults");
        s.prepare(*this);
    }
    sim::RunResult launch(const Scenario &s) { return s.ventstat ? ventstat(s.args) : ventctl(s.args); }
};

void fresh_two_fan(FaultSweepTest &t) {
    t.two_fan_board();
    t.input_level(42, "1");
}
void fresh_single_fan(FaultSweepTest &t) { t.single_fan_board(); }

TEST_F(FaultSweepTest, VentstatTwoFanFreshBoardEveryOpenFails) {
    sweep({"ventstat, two-fan board, first run", fresh_two_fan, true, {}, "fopen",
           // The look at line 45's direction, then its export.
           {{"", kModel, 255},
            {"", kMax, 255}, {"", kMax, 255},
            // Line 46 can't be looked at, exported or driven to 1 before
            // line 45's level is chosen: it may be driving 0, so line 45
            // starts high, and line 46 gets its own set-up after line 42.
            {"FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n", "", 0},
            {"FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n", "", 0},
            {"FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n", "", 0},
            {"", kMax, 255},
            {"", kInt, 255}, {"", kInt, 255},
            {"", kMin, 255},
            {"FAN_INT: ON\nFAN_MIN: ON\n", "ERROR: Invalid GPIO value -1 for FAN_MAX.\n", 0},
            {"FAN_MAX: OFF\nFAN_MIN: ON\n", "ERROR: Invalid GPIO value -1 for FAN_INT.\n", 0},
            {"FAN_MAX: OFF\nFAN_INT: ON\n", "ERROR: Invalid GPIO value -1 for FAN_MIN.\n", 0},
            {"FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n", "", 0}}});
}

TEST_F(FaultSweepTest, VentctlTwoFanFreshBoardEveryOpenFails) {
    sweep({"ventctl FAN_MIN OFF, two-fan board, first run", fresh_two_fan, false, {"FAN_MIN", "OFF"}, "fopen",
           {{"", kModel, 255},
            {"", kMax, 255}, {"", kMax, 255}, {"", "", 0}, {"", "", 0}, {"", "", 0}, {"", kMax, 255},
            {"", kInt, 255}, {"", kInt, 255},
            {"", kMin, 255},
            {"", kSet, 255}, {"", kSet, 255},
            {"", "", 0}}});
}

TEST_F(FaultSweepTest, SingleFanFreshBoardEveryOpenFails) {
    sweep({"ventctl FAN_MAX ON, single-fan board, first run", fresh_single_fan, false, {"FAN_MAX", "ON"},
           "fopen",
           {{"", kModel, 255}, {"", kMax, 255}, {"", kMax, 255}, {"", kMax, 255}, {"", kSet, 255},
            {"", "", 0}}});
    sweep({"ventstat, single-fan board, first run", fresh_single_fan, true, {}, "fopen",
           {{"", kModel, 255}, {"", kMax, 255}, {"", kMax, 255}, {"", kMax, 255},
            {"", "ERROR: Invalid GPIO value -1 for FAN_MAX.\n", 0},
            {"FAN_MAX: ON\n", "", 0}}});
    sweep({"ventctl without arguments, single-fan board, first run", fresh_single_fan, false, {}, "fopen",
           {{"", kModel, 255}, {"", kMax, 255}, {"", kMax, 255}, {"", kMax, 255}, {"", kUsage, 0}}});
}

// A status query that fails on a line in place, other than with ENOENT, is
// no sign that the line is missing: the set-up fails with its message and
// writes nothing, rather than put the line's starting level back over the
// level of a running fan.
TEST_F(FaultSweepTest, EveryStatFailsOnLinesInPlace) {
    sweep({"ventstat, two-fan board set up",
           [](FaultSweepTest &f) {
               f.two_fan_board();
               f.input_level(42, "1");
               f.two_fan_lines("1", "1", "0");
           },
           true, {}, "stat",
           // The first is the look at the lock's path once locked: without
           // the lock, lines in place are still read and reported.
           // A control line's look asks only for its value file's status.
           {{"FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n", "", 0},
            {"", kMax, 255},
            {"", kInt, 255}, {"", kInt, 255},
            {"", kMin, 255},
            {"FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n", "", 0}}});
    sweep({"ventctl FAN_MAX OFF, single-fan board set up",
           [](FaultSweepTest &f) {
               f.single_fan_board();
               f.line(45, "out", "1\n");
           },
           false, {"FAN_MAX", "OFF"}, "stat",
           {{"", "ERROR: Failed to take fan lock /run/fangpio.lock.\n", 255},
            {"", kMax, 255}, {"", "", 0}}});
}

}  // namespace
}  // namespace fan_test
