// Fault sweep: a complete run, with each of its platform calls failed in
// turn. Every failure must end in the outcome that gridwatch promises for
// it, never in a crash, a sanitizer report or a false success.
#include <string>
#include <vector>

#include "tests/ups/ups_fixture.h"

namespace upstest {
namespace {

using sim::escaped;

struct Outcome {
    std::string out;
    std::string err;
    int status;
};

// Which stage of the run a trace line belongs to.
struct Stage {
    int query;  // 0 while the status query runs, 1 for the charge query
};

const char *const kCommands[] = {"Q1\r", "Bl ?\r"};

// What failing the call on `line` of a clean run must lead to.
Outcome expected_for(const std::string &line, const Stage &stage) {
    const std::string clean = kOnlineReport;
    auto starts = [&](const char *p) { return line.rfind(p, 0) == 0; };
    if (starts("open /dev/usb/")) return {clean, "", 0};  // opened again at once
    if (starts("ioctl HIDIOCGDEVINFO")) return {"", "Error : can't open /dev/usb/hiddev0!!\n", 1};
    if (starts("open /var/lock/")) return {"", "Error : can't open /var/lock/pwrd.lock\n", 1};
    if (starts("flock")) return {clean, "gridwatch:LOCK WAIT\n", 0};
    if (starts("read")) return {clean, "", 0};  // the drained events are not needed
    if (starts("ioctl HIDIOCGUCODE") || starts("ioctl HIDIOCSUSAGE") || starts("ioctl HIDIOCSREPORT")) {
        return {clean, std::string("Error : can't send command ") + kCommands[stage.query] + " - retry(0)!!\n", 0};
    }
    if (starts("ioctl HIDIOCGREPORTINFO")) {
        // Only the walk's first request matters; failing the one that ends it changes nothing.
        if (line.find("id=0x100") != std::string::npos) return {clean, "Error : can't receive data - retry(0)!!\n", 0};
        return {clean, "", 0};
    }
    if (starts("ioctl HIDIOCGUSAGE")) {
        const auto v = line.find(" value=");
        if (line.find("= -1") != std::string::npos || v == std::string::npos ||
            line.compare(v, std::string::npos, " value=0") == 0) {
            return {clean, "", 0};  // nothing was collected from this usage anyway
        }
        if (line.compare(v, std::string::npos, " value=13") == 0) {
            // Each reply here has a single CR: losing it loses the reply.
            return {clean, "Error : can't receive data - retry(0)!!\n", 0};
        }
        return {clean, "Data length mismatch - retry(0)!!\n", 0};
    }
    ADD_FAILURE() << "no expectation for trace line: " << line;
    return {};
}

// The call name as the sim's fault file knows it.
std::string call_kind(const std::string &line) {
    for (const char *kind : {"open", "ioctl", "read", "flock"}) {
        const std::string k = kind;
        if (line.compare(0, k.size() + 1, k + " ") == 0) return k;
    }
    return "";
}

TEST_F(GridwatchTest, EveryPlatformCallFailedInTurn) {
    put_ups(answering_ups('0'));
    const auto clean = gw();
    ASSERT_EQ(escaped(clean.out), escaped(kOnlineReport));
    ASSERT_EQ(clean.status, 0);

    struct Injection {
        std::string kind;
        int nth;
        std::string line;
        Stage stage;
    };
    std::vector<Injection> sweep;
    int counts[4] = {};
    const std::vector<std::string> kinds = {"open", "ioctl", "read", "flock"};
    Stage stage{0};  // a send belongs to the query numbered by the reports sent before it
    for (const auto &line : sim::trace_lines(clean.trace)) {
        const auto kind = call_kind(line);
        if (kind.empty()) continue;
        size_t k = 0;
        while (kinds[k] != kind) ++k;
        sweep.push_back({kind, ++counts[k], line, stage});
        if (line.rfind("ioctl HIDIOCSREPORT", 0) == 0) ++stage.query;
    }
    // A complete run: 2 opens, 1 flock, 2 drains and two sends and walks of ioctls.
    ASSERT_EQ(counts[0], 2);
    ASSERT_EQ(counts[2], 2);
    ASSERT_EQ(counts[3], 1);
    ASSERT_GT(counts[1], 100);

    for (const auto &inj : sweep) {
        SCOPED_TRACE(inj.kind + " " + std::to_string(inj.nth) + ": " + inj.line);
        put("faults", inj.kind + " " + std::to_string(inj.nth) + "\n");
        const auto r = gw();
        const auto want = expected_for(inj.line, inj.stage);
        EXPECT_EQ(escaped(r.out), escaped(want.out));
        EXPECT_EQ(escaped(r.err), escaped(want.err));
        EXPECT_EQ(r.status, want.status);
        EXPECT_NE(r.trace.find("(injected)"), std::string::npos) << "the fault did not fire";
    }
}

}  // namespace
}  // namespace upstest
