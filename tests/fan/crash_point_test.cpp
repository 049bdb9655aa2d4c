// Every run of the fan tools stopped at every point of its work: killed
// there, or with the write, the status query or the open at that point
// failing. Whatever it leaves behind, the board keeps a fan driven, a line
// that starts high is never driven low on its way to being set up, a run
// that exits 0 leaves what it reports or was asked for, and the next runs
// bring the board to the state asked for and report the levels it has.
#include <cctype>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {

// What the chip drives on a control line, whether or not it is exported:
// an unexported line keeps its direction and level. Absent: never exported
// since the start, an input.
enum class Drive { Absent, Input, Low, High };

const char *drive_name(Drive d) {
    switch (d) {
    case Drive::Absent: return "absent";
    case Drive::Input: return "input";
    case Drive::Low: return "low";
    case Drive::High: return "high";
    }
    return "?";
}

struct Pair {
    Drive max;  // line 45
    Drive min;  // line 46
};

enum class Start { Fresh, MaxRunning, MinRunning, MaxHalfSetUp, MinHalfSetUp, MaxGoneBesideLow, MaxInputBesideLow,
                   MinGoneBesideLow, MaxKeptLow, MaxKeptHigh, MinKeptLow, MinKeptHigh, BothKeptMaxOn, BothKeptMinOn,
                   MinKeptLowMaxInput, MinKeptLowMaxFresh, MinKeptHighMaxFresh };

const char *start_name(Start s) {
    switch (s) {
    case Start::Fresh: return "fresh";
    case Start::MaxRunning: return "in place 45 high";
    case Start::MinRunning: return "in place 45 low";
    case Start::MaxHalfSetUp: return "line 45 half set up";
    case Start::MinHalfSetUp: return "line 46 half set up";
    case Start::MaxGoneBesideLow: return "45 unexported beside 46 low";
    case Start::MaxInputBesideLow: return "45 an input beside 46 low";
    case Start::MinGoneBesideLow: return "46 unexported beside 45 low";
    case Start::MaxKeptLow: return "45 unexported driving 0 beside 46 high";
    case Start::MaxKeptHigh: return "45 unexported driving 1 beside 46 low";
    case Start::MinKeptLow: return "46 unexported driving 0 beside 45 high";
    case Start::MinKeptHigh: return "46 unexported driving 1 beside 45 low";
    case Start::BothKeptMaxOn: return "both unexported driving 1 and 0";
    case Start::BothKeptMinOn: return "both unexported driving 0 and 1";
    case Start::MinKeptLowMaxInput: return "46 unexported driving 0 beside 45 an input";
    case Start::MinKeptLowMaxFresh: return "46 unexported driving 0 beside 45 never exported";
    case Start::MinKeptHighMaxFresh: return "46 unexported driving 1 beside 45 never exported";
    }
    return "?";
}

struct Request {
    std::vector<std::string> args;  // empty: ventstat
};

struct SweepCase {
    bool two_fan;
    Start start;
    Request request;
};

std::string case_name(const SweepCase &c) {
    std::string name = std::string(c.two_fan ? "TwoFan" : "SingleFan") + "_";
    for (const char ch : std::string(start_name(c.start))) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    name += c.request.args.empty() ? "_ventstat" : "_" + c.request.args[0] + "_" + c.request.args[1];
    return name;
}

// Shown in place of the record's bytes wherever the test names its case.
void PrintTo(const SweepCase &c, std::ostream *os) { *os << case_name(c); }

// The fault at position k of one kind: "any" kills, the others fail the call.
struct FaultKind {
    const char *call;
    const char *how;
};
const FaultKind kFaultKinds[] = {{"any", "KILL"}, {"write", "EIO"}, {"stat", "EIO"}, {"fopen", "EIO"}};

// Follows the trace's sysfs writes, as the kernel applies them, and names
// the first moment that breaks the rule: on the two-fan board lines 45 and
// 46 both driven low; a line whose starting level is 1 driven low straight
// from not being an output.
class DriveWalk {
public:
    DriveWalk(bool two_fan, Pair start) : two_fan_(two_fan), now_(start) {}

    // Return: "" when every step of `trace` keeps the rule, else the first step that broke it.
    std::string walk(const std::string &trace) {
        static const std::regex write_line(R"re(^write (\S+) "([^"]*)" = (\d+)$)re");
        for (const std::string &l : sim::trace_lines(trace, "write ")) {
            std::smatch m;
            if (!std::regex_match(l, m, write_line)) {
                continue;  // refused: the kernel changed nothing
            }
            const std::string path = m[1];
            const std::string bytes = m[2];
            for (const unsigned n : {45U, 46U}) {
                Drive &d = n == 45 ? now_.max : now_.min;
                const Drive before = d;
                if (path == "/sys/class/gpio/export" && bytes == std::to_string(n) + "\\n") {
                    // The export shows what the chip kept; it drives nothing new.
                    if (d == Drive::Absent) d = Drive::Input;
                } else if (path == "/sys/class/gpio/unexport" && bytes == std::to_string(n) + "\\n") {
                    continue;
                } else if (path == gpio_dir(n) + "/direction") {
                    d = bytes == "in\\n" ? Drive::Input : bytes == "high\\n" ? Drive::High : Drive::Low;
                } else if (path == gpio_dir(n) + "/value") {
                    d = bytes.rfind('0', 0) == 0 ? Drive::Low : Drive::High;
                } else {
                    continue;
                }
                const bool starts_high = two_fan_ ? n == 46 : n == 45;
                if (starts_high && d == Drive::Low && (before == Drive::Absent || before == Drive::Input)) {
                    return "line " + std::to_string(n) + " driven low on its way to being set up: " + l;
                }
            }
            if (two_fan_ && now_.max == Drive::Low && now_.min == Drive::Low) {
                return "lines 45 and 46 both low after: " + l;
            }
        }
        return "";
    }
    Pair now() const { return now_; }

private:
    bool two_fan_;
    Pair now_;
};

class CrashPointTest : public FanTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    void prepare(const SweepCase &c) {
        fresh_sandbox();
        fresh_board(c.two_fan);
        input_level(42, "1");
        switch (c.start) {
        case Start::Fresh:
            break;
        case Start::MaxRunning:
            if (c.two_fan) two_fan_lines("1", "1", "0");
            else single_fan_lines("1");
            break;
        case Start::MinRunning:
            if (c.two_fan) two_fan_lines("0", "1", "1");
            else single_fan_lines("0");
            break;
        case Start::MaxHalfSetUp:
            // A first set-up stopped between export and direction.
            line(45, "in", "0\n");
            break;
        case Start::MinHalfSetUp:
            line(45, "out", "0\n");
            line(42, "in", "1\n");
            line(46, "in", "0\n");
            break;
        // Something unexported or turned around one line of a running pair.
        case Start::MaxGoneBesideLow:
            line(42, "in", "1\n");
            line(46, "out", "0\n");
            break;
        case Start::MaxInputBesideLow:
            two_fan_lines("1", "1", "0");
            line(45, "in", "0\n");
            break;
        case Start::MinGoneBesideLow:
            line(45, "out", "0\n");
            line(42, "in", "1\n");
            break;
        // A line unexported while the chip kept driving it, as a careless
        // administrator or an interrupted program leaves it.
        case Start::MaxKeptLow:
            if (c.two_fan) two_fan_lines("0", "1", "1");
            kept_line(45, "out", "0");
            break;
        case Start::MaxKeptHigh:
            if (c.two_fan) two_fan_lines("1", "1", "0");
            kept_line(45, "out", "1");
            break;
        case Start::MinKeptLow:
            two_fan_lines("1", "1", "0");
            kept_line(46, "out", "0");
            break;
        case Start::MinKeptHigh:
            two_fan_lines("0", "1", "1");
            kept_line(46, "out", "1");
            break;
        case Start::BothKeptMaxOn:
            line(42, "in", "1\n");
            kept_line(45, "out", "1");
            kept_line(46, "out", "0");
            break;
        case Start::BothKeptMinOn:
            line(42, "in", "1\n");
            kept_line(45, "out", "0");
            kept_line(46, "out", "1");
            break;
        case Start::MinKeptLowMaxInput:
            line(45, "in", "0\n");
            line(42, "in", "1\n");
            kept_line(46, "out", "0");
            break;
        case Start::MinKeptLowMaxFresh:
            kept_line(46, "out", "0");
            break;
        case Start::MinKeptHighMaxFresh:
            kept_line(46, "out", "1");
            break;
        }
    }

    // An unexported line counts with what the chip kept for it.
    Drive drive(unsigned n) {
        std::string dir = "fs" + gpio_dir(n);
        if (!sim::exists(root, dir + "/value") || !sim::exists(root, dir + "/direction")) dir = kept_dir(n);
        if (!sim::exists(root, dir + "/value") || !sim::exists(root, dir + "/direction")) return Drive::Absent;
        if (get(dir + "/direction") == "in\n") return Drive::Input;
        return get(dir + "/value") == "1\n" ? Drive::High : Drive::Low;
    }
    Pair pair() { return {drive(45), drive(46)}; }

    sim::RunResult launch(const Request &r) { return r.args.empty() ? ventstat() : ventctl(r.args); }

    // Return: the levels a switch request leaves, for the board.
    static Pair asked(bool two_fan, const Request &r) {
        const bool max_on = (r.args[0] == "FAN_MAX") == (r.args[1] == "ON");
        if (!two_fan) return {r.args[1] == "ON" ? Drive::High : Drive::Low, Drive::Absent};
        return max_on ? Pair{Drive::High, Drive::Low} : Pair{Drive::Low, Drive::High};
    }

    // Return: "" when every state line of `out` shows the level the line has now, else what differs.
    std::string report_mismatch(const std::string &out) {
        for (const std::string &l : sim::trace_lines(out)) {
            const size_t colon = l.find(": ");
            if (colon == std::string::npos) return "not a state line: " + l;
            const std::string name = l.substr(0, colon);
            const unsigned n = name == "FAN_MAX" ? 45 : name == "FAN_MIN" ? 46 : name == "FAN_INT" ? 42 : 0;
            if (n == 0) return "not a fan line: " + l;
            const std::string has = level(n) == "1\n" ? "ON" : "OFF";
            if (l.substr(colon + 2) != has) return l + " while the line is " + has;
        }
        return "";
    }

    // Checks one stopped run and the two runs after it; *reached is false
    // when the run ended before the fault's position.
    // Return: "" when the rule held throughout, else the first break.
    std::string check_position(const SweepCase &c, const std::string &fault_line, bool *reached) {
        prepare(c);
        DriveWalk walk(c.two_fan, pair());
        fault(fault_line);
        const sim::RunResult stopped = launch(c.request);
        sim::remove_path(root, "faults");
        *reached = stopped.trace.find("(injected)") != std::string::npos ||
                   stopped.trace.find("killed before ") != std::string::npos;
        if (!*reached) return "";
        std::string broke = walk.walk(stopped.trace);
        if (!broke.empty()) return "stopped run: " + broke;
        if (stopped.status == 0) {
            if (c.request.args.empty()) {
                broke = report_mismatch(stopped.out);
                if (!broke.empty()) return "stopped run exited 0 reporting " + broke;
            } else {
                const Pair want = asked(c.two_fan, c.request);
                const Pair got = pair();
                if (got.max != want.max || (c.two_fan && got.min != want.min)) {
                    return std::string("stopped run exited 0 leaving 45 ") + drive_name(got.max) + ", 46 " +
                           drive_name(got.min);
                }
            }
        }

        DriveWalk next(c.two_fan, pair());
        const sim::RunResult report = ventstat();
        broke = next.walk(report.trace);
        if (!broke.empty()) return "next ventstat: " + broke;
        if (report.status != 0 || !report.err.empty()) {
            return "next ventstat: status " + std::to_string(report.status) + ", " + sim::escaped(report.err);
        }
        const size_t lines = sim::trace_lines(report.out).size();
        if (lines != (c.two_fan ? 3U : 1U)) return "next ventstat printed " + sim::escaped(report.out);
        broke = report_mismatch(report.out);
        if (!broke.empty()) return "next ventstat reported " + broke;

        if (c.request.args.empty()) return "";
        DriveWalk again(c.two_fan, pair());
        const sim::RunResult redo = launch(c.request);
        broke = again.walk(redo.trace);
        if (!broke.empty()) return "next ventctl: " + broke;
        const Pair want = asked(c.two_fan, c.request);
        const Pair got = pair();
        if (redo.status != 0 || !redo.err.empty() || got.max != want.max || (c.two_fan && got.min != want.min)) {
            return "next ventctl: status " + std::to_string(redo.status) + ", " + sim::escaped(redo.err) +
                   ", 45 " + drive_name(got.max) + ", 46 " + drive_name(got.min);
        }
        return "";
    }
};

TEST_P(CrashPointTest, EveryStopKeepsAFanDrivenAndTheNextRunsRepair) {
    const SweepCase &c = GetParam();
    int positions = 0;
    std::vector<std::string> broken;
    for (const FaultKind &kind : kFaultKinds) {
        // Position k exists while the run still reaches its k-th call of the kind.
        for (int k = 1; k < 200; ++k) {
            const std::string fault_line = std::string(kind.call) + " " + std::to_string(k) + " " + kind.how + "\n";
            bool reached = false;
            const std::string broke = check_position(c, fault_line, &reached);
            if (!reached) break;
            ++positions;
            if (!broke.empty()) broken.push_back(std::string(kind.call) + " " + std::to_string(k) + " " + kind.how +
                                                 ": " + broke);
        }
    }
    size_t in_stopped_run = 0;
    for (const std::string &b : broken) {
        if (b.find(": stopped run") != std::string::npos) ++in_stopped_run;
    }
    std::cout << "crash points: " << positions << " positions, " << broken.size() << " broke the rule, "
              << in_stopped_run << " of them in the stopped run itself\n";
    EXPECT_GT(positions, 0);
    std::string shown;
    for (size_t i = 0; i < broken.size() && i < 8; ++i) shown += broken[i] + "\n";
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << positions << " positions broke the rule:\n" << shown;
}

std::vector<SweepCase> sweep_cases() {
    std::vector<SweepCase> cases;
    const std::vector<Request> two_fan_requests = {
        {{"FAN_MAX", "ON"}}, {{"FAN_MAX", "OFF"}}, {{"FAN_MIN", "ON"}}, {{"FAN_MIN", "OFF"}}, {{}}};
    for (const Start s : {Start::Fresh, Start::MaxRunning, Start::MinRunning, Start::MaxHalfSetUp, Start::MinHalfSetUp}) {
        for (const Request &r : two_fan_requests) cases.push_back({true, s, r});
    }
    for (const Start s : {Start::MaxGoneBesideLow, Start::MaxInputBesideLow, Start::MinGoneBesideLow}) {
        for (const Request &r : two_fan_requests) cases.push_back({true, s, r});
    }
    for (const Start s : {Start::MaxKeptLow, Start::MaxKeptHigh, Start::MinKeptLow, Start::MinKeptHigh,
                          Start::BothKeptMaxOn, Start::BothKeptMinOn, Start::MinKeptLowMaxInput,
                          Start::MinKeptLowMaxFresh, Start::MinKeptHighMaxFresh}) {
        for (const Request &r : two_fan_requests) cases.push_back({true, s, r});
    }
    const std::vector<Request> single_fan_requests = {{{"FAN_MAX", "ON"}}, {{"FAN_MAX", "OFF"}}, {{}}};
    for (const Start s : {Start::Fresh, Start::MaxRunning, Start::MinRunning, Start::MaxHalfSetUp, Start::MaxKeptLow,
                          Start::MaxKeptHigh}) {
        for (const Request &r : single_fan_requests) cases.push_back({false, s, r});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashPointTest, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return case_name(info.param); });

}  // namespace
}  // namespace fan_test
