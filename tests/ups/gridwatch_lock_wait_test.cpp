// The lock wait: one message and one 0.1 s poll per refusal, at most 10000,
// and the report follows whether or not the lock was obtained.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "tests/ups/ups_fixture.h"

namespace upstest {
namespace {

using sim::escaped;

constexpr int kAllTries = 10000;

struct RefusalCase {
    const char *name;
    std::string lock_rule;  // content of $SIM_ROOT/lock, empty for none
    int waits;              // LOCK WAIT lines expected
    bool granted;           // the last flock succeeded
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class LockWait : public GridwatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LockWait, OneLinePerRefusalThenTheReport) {
    const auto &c = GetParam();
    put_ups(answering_ups('1', "042\r"));
    if (!c.lock_rule.empty()) {
        put("lock", c.lock_rule);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto r = gw();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(escaped(r.out), escaped("STATUS : ONBATTERY\nBCHARGE : 042\r\n"));
    EXPECT_EQ(r.status, 0);
    std::string waits;
    for (int i = 0; i < c.waits; ++i) waits += "gridwatch:LOCK WAIT\n";
    EXPECT_TRUE(r.err == waits) << "stderr has " << r.err.size() << " bytes, want " << waits.size();

    const auto flocks = sim::trace_lines(r.trace, "flock");
    ASSERT_EQ(flocks.size(), static_cast<size_t>(c.granted ? c.waits + 1 : c.waits));
    if (c.granted) {
        EXPECT_EQ(flocks.back(), "flock LOCK_EX|LOCK_NB = 0");
    }
    // Each refusal is followed by a 0.1 s poll; the only other sleeps are the two receives.
    size_t polls = 0;
    for (const auto &line : sim::trace_lines(r.trace, "sleep ")) polls += line == "sleep 100000";
    EXPECT_EQ(polls, static_cast<size_t>(c.waits));
    EXPECT_EQ(sim::trace_lines(r.trace, "sleep ").size(), static_cast<size_t>(c.waits + 2));
    // The queries come after the wait, never during it.
    EXPECT_GT(r.trace.find("ioctl HIDIOCSREPORT"), r.trace.rfind("flock"));
    // The clock is fake: 1000 s of polling must cost no real time to speak of.
    EXPECT_LT(std::chrono::duration<double>(elapsed).count(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, LockWait,
    ::testing::Values(RefusalCase{"Free", "", 0, true},
                      RefusalCase{"RefusedOnce", "refuse 1\n", 1, true},
                      RefusalCase{"HeldQuarterSecond", "refuse 3\n", 3, true},
                      RefusalCase{"GrantedOnLastTry", "refuse 9999\n", 9999, true},
                      RefusalCase{"HeldThroughout", "refuse all\n", kAllTries, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Another program really holding the lock: the wait gives up after every try
// and the report is printed all the same.
TEST_F(GridwatchTest, LockHeldByAnotherProcessForTheWholeWait) {
    put_ups(answering_ups('0'));
    put(kLockFile, "");
    const int held = open((root + "/" + kLockFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const auto start = std::chrono::steady_clock::now();
    const auto r = gw();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(held);

    EXPECT_EQ(escaped(r.out), escaped(kOnlineReport));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.size(), kAllTries * std::string("gridwatch:LOCK WAIT\n").size());
    EXPECT_EQ(sim::trace_lines(r.trace, "flock LOCK_EX|LOCK_NB = -1 EWOULDBLOCK").size(),
              static_cast<size_t>(kAllTries));
    // The real wait would last 1000 s; a minute leaves room for an emulated
    // build on a loaded machine and still shows that no try really slept.
    EXPECT_LT(seconds, 60.0);
    RecordProperty("real_seconds", std::to_string(seconds));
}

}  // namespace
}  // namespace upstest
