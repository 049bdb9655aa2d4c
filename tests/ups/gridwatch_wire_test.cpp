// What gridwatch does on the wire: how a command is written into output
// report 0, how a reply is walked out of the input reports, and which
// reply the collection rules make of the values found there.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/ups/ups_fixture.h"

namespace upstest {
namespace {

using sim::escaped;
using namespace std::string_literals;

// A trace line without its result part (" = ...").
std::string call_of(const std::string &line) {
    const auto eq = line.find(" = ");
    return eq == std::string::npos ? line : line.substr(0, eq);
}

// The ioctl calls from the first HIDIOCGUCODE through the first HIDIOCSREPORT.
std::vector<std::string> first_send(const std::string &trace) {
    std::vector<std::string> calls;
    bool in_send = false;
    for (const auto &line : sim::trace_lines(trace, "ioctl ")) {
        if (line.rfind("ioctl HIDIOCGUCODE", 0) == 0) in_send = true;
        if (!in_send) continue;
        calls.push_back(call_of(line));
        if (line.rfind("ioctl HIDIOCSREPORT", 0) == 0) break;
    }
    return calls;
}

// The calls a send of `cmd` must make, in order.
std::vector<std::string> expected_send(const std::string &cmd) {
    std::vector<std::string> calls;
    char buf[128];
    for (size_t i = 0; i < cmd.size(); ++i) {
        std::snprintf(buf, sizeof buf, "ioctl HIDIOCGUCODE type=2 id=0 field=0 usage=%zu",
                      i == 0 ? 0 : i - 1);
        calls.push_back(buf);
        std::snprintf(buf, sizeof buf, "ioctl HIDIOCSUSAGE type=2 id=0 field=0 usage=%zu value=%u",
                      i, static_cast<unsigned char>(cmd[i]));
        calls.push_back(buf);
    }
    for (size_t i = cmd.size(); i < 10; ++i) {
        std::snprintf(buf, sizeof buf, "ioctl HIDIOCSUSAGE type=2 id=0 field=0 usage=%zu value=0", i);
        calls.push_back(buf);
    }
    calls.push_back("ioctl HIDIOCSREPORT type=2 id=0x0 num_fields=1");
    return calls;
}

TEST_F(GridwatchTest, StatusQueryIsWrittenByteByByteAndZeroFilledToTen) {
    put_ups(answering_ups('0'));
    const auto r = gw();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_send(r.trace), expected_send(kQ1));
}

TEST_F(GridwatchTest, ChargeQueryIsWrittenAfterTheStatusReply) {
    put_ups(answering_ups('0'));
    const auto r = gw();
    ASSERT_EQ(r.status, 0) << r.err;
    // Cut the trace at the first receive's wait, so the second send comes first.
    const auto second = r.trace.substr(r.trace.find("sleep 1000000"));
    EXPECT_EQ(first_send(second), expected_send(kBl));
}

TEST_F(GridwatchTest, DeviceIsOpenedNonBlockingWithoutLeakingTheHandle) {
    put_ups(answering_ups('0'));
    const auto r = gw();
    const auto opens = sim::trace_lines(r.trace, "open /dev/usb/hiddev0");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], "open /dev/usb/hiddev0 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC = 0");
    // Verified before the lock is even opened.
    EXPECT_LT(r.trace.find("ioctl HIDIOCGDEVINFO"), r.trace.find("open /var/lock"));
}

// The receive after each send: wait, drain the event queue, then walk all 64
// usage indices of every field of every input report.
struct WalkCase {
    const char *name;
    std::string in;
    std::vector<std::vector<int>> reports;  // field sizes per report
};
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class ReceiveWalk : public GridwatchTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ReceiveWalk, Visits64UsagesOfEveryField) {
    const auto &c = GetParam();
    put_ups(answering_ups('0', "100\r", {c.in, 10, 0x0590}));
    const auto r = gw();
    ASSERT_EQ(escaped(r.out), escaped(kOnlineReport)) << r.err;

    const bool single = c.reports.size() == 1;
    std::vector<std::string> want;
    char buf[128];
    for (size_t rep = 0; rep < c.reports.size(); ++rep) {
        for (size_t f = 0; f < c.reports[rep].size(); ++f) {
            for (int u = 0; u < 64; ++u) {
                std::snprintf(buf, sizeof buf, "ioctl HIDIOCGUSAGE type=1 id=%zu field=%zu usage=%d",
                              single ? 0 : rep + 1, f, u);
                want.push_back(buf);
            }
        }
    }
    // Two receives, the same walk each time.
    std::vector<std::string> got;
    for (const auto &line : sim::trace_lines(r.trace, "ioctl HIDIOCGUSAGE")) got.push_back(call_of(line));
    ASSERT_EQ(got.size(), 2 * want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
    EXPECT_EQ(std::vector<std::string>(got.begin() + want.size(), got.end()), want);

    // Usage indices past a field's own count fail, and are harmless.
    size_t values = 0;
    for (const auto &rep : c.reports)
        for (int n : rep) values += n;
    size_t failed = 0;
    for (const auto &line : sim::trace_lines(r.trace, "ioctl HIDIOCGUSAGE"))
        if (line.find("= -1") != std::string::npos) ++failed;
    EXPECT_EQ(failed, 2 * (want.size() - values));

    // One report-info request per report plus the one that ends the walk.
    EXPECT_EQ(sim::trace_lines(r.trace, "ioctl HIDIOCGREPORTINFO").size(),
              2 * (c.reports.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, ReceiveWalk,
    ::testing::Values(WalkCase{"OneField", "64", {{64}}},
                      WalkCase{"TwoFields", "32,32", {{32, 32}}},
                      WalkCase{"ThreeShortReports", "8;8;48", {{8}, {8}, {48}}},
                      WalkCase{"MixedReports", "16,16;40", {{16, 16}, {40}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GridwatchTest, ReceiveWaitsThenDrainsQueuedEventsBeforeTheWalk) {
    put_ups(answering_ups('0'));
    const auto r = gw();
    ASSERT_EQ(r.status, 0);
    const auto after_send = r.trace.find("ioctl HIDIOCSREPORT");
    const auto wait = r.trace.find("sleep 1000000", after_send);
    const auto drain = r.trace.find("read 520", after_send);
    const auto walk = r.trace.find("ioctl HIDIOCGREPORTINFO", after_send);
    ASSERT_NE(wait, std::string::npos);
    ASSERT_NE(drain, std::string::npos) << r.trace;
    EXPECT_LT(wait, drain);
    EXPECT_LT(drain, walk);
    EXPECT_EQ(sim::trace_lines(r.trace, "read ").size(), 2u);
}

// Collection rules, seen through what gridwatch accepts and prints. The
// status reply must come out at 47 bytes and the charge at 4.
struct CollectCase {
    const char *name;
    std::string in;
    std::string status_answer;
    std::string charge_answer;
    std::string out;
    std::string err;
    int status;
};
void PrintTo(const CollectCase &c, std::ostream *os) { *os << c.name; }

class Collection : public GridwatchTest, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(Collection, BuildsTheReplyFromTheInputValues) {
    const auto &c = GetParam();
    put_ups(node(on(kQ1, c.status_answer) + on(kBl, c.charge_answer), {c.in, 10, 0x0590}));
    const auto r = gw();
    EXPECT_EQ(escaped(r.out), escaped(c.out));
    EXPECT_EQ(escaped(r.err), escaped(c.err));
    EXPECT_EQ(r.status, c.status);
}

const std::string kQ1On = sim::q1_reply('0');
const std::string kQ1Batt = sim::q1_reply('1');

std::string with_zeros_between(const std::string &s) {
    std::string out;
    for (char ch : s) {
        out += ch;
        out += '\0';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, Collection,
    ::testing::Values(
        CollectCase{"ZerosSkipped", "64", kQ1On, "9\0\0" "87\0\r"s, "STATUS : ONLINE\nBCHARGE : 987\r\n", "", 0},
        // 47 reply bytes with a zero after each: spread over 94 values in two fields.
        CollectCase{"ZerosSkippedAcrossFields", "64,64", with_zeros_between(kQ1Batt), "100\r",
                    "STATUS : ONBATTERY\nBCHARGE : 100\r\n", "", 0},
        CollectCase{"RunsToLastCRDroppingTheRest", "64", kQ1On, "1\r2\rXYZ",
                    "STATUS : ONLINE\nBCHARGE : 1\r2\r\n", "", 0},
        CollectCase{"StatusTailAfterCRDropped", "64", kQ1Batt + "junk", "100\r",
                    "STATUS : ONBATTERY\nBCHARGE : 100\r\n", "", 0},
        CollectCase{"ReplySpreadOverShortReports", "8;8;48", kQ1Batt, "077\r",
                    "STATUS : ONBATTERY\nBCHARGE : 077\r\n", "", 0},
        CollectCase{"ReplySpreadOverShortFields", "6,6,6,6,6,6,6,6", kQ1On, "100\r",
                    "STATUS : ONLINE\nBCHARGE : 100\r\n", "", 0},
        // The 65th nonzero value is never collected, so the CR there does not count.
        CollectCase{"CollectionStopsAt64", "64,64", kQ1On + std::string(17, 'x') + "\r", "100\r",
                    "STATUS : ONLINE\nBCHARGE : 100\r\n", "", 0},
        CollectCase{"CRAt64thByteCounts", "64,64", kQ1On.substr(0, 46) + std::string(17, 'x') + "\r", "100\r",
                    "", repeat_lines("Data length mismatch - retry(%d)!!\n", 20), 1},
        CollectCase{"FieldsShorterThanReply", "20", kQ1On, "100\r", "",
                    repeat_lines("Error : can't receive data - retry(%d)!!\n", 20), 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upstest
