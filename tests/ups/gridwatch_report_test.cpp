// gridwatch as scripts see it: report lines, diagnostics and exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/ups/ups_fixture.h"

namespace upstest {
namespace {

using sim::escaped;

TEST_F(GridwatchTest, NoArgumentPrintsNoTarget) {
    const auto r = gw({});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error : no target!!\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "open").size(), 0u);
}

TEST_F(GridwatchTest, OnlyFirstArgumentIsUsed) {
    put_ups(answering_ups('0'));
    const auto r = gw({kNode, "/dev/usb/hiddev1", "extra"});
    EXPECT_EQ(escaped(r.out), escaped(kOnlineReport));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.trace.find("hiddev1"), std::string::npos) << r.trace;
}

struct StatusCase {
    const char *name;
    char status_char;
    std::string charge;
    std::string report;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class StatusLine : public GridwatchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, ReportsPosition38AndChargeAsReceived) {
    const auto &c = GetParam();
    put_ups(answering_ups(c.status_char, c.charge));
    const auto r = gw();
    EXPECT_EQ(escaped(r.out), escaped(c.report));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, StatusLine,
    ::testing::Values(
        StatusCase{"OnBattery", '1', "057\r", "STATUS : ONBATTERY\nBCHARGE : 057\r\n"},
        StatusCase{"Online", '0', "100\r", "STATUS : ONLINE\nBCHARGE : 100\r\n"},
        // Anything but a status digit is no failure: the charge still follows.
        StatusCase{"OtherByte", 'x', "0 1\r", "STATUS : UNKNOWN\nBCHARGE : 0 1\r\n"},
        StatusCase{"Space", ' ', "ABC\r", "STATUS : UNKNOWN\nBCHARGE : ABC\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The node is refused before the lock file is looked at.
struct NodeCase {
    const char *name;
    bool present;
    std::string description;
    size_t opens;   // tries at the node
    bool closed;    // the handle was closed again
};
void PrintTo(const NodeCase &c, std::ostream *os) { *os << c.name; }

class NodeRefused : public GridwatchTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeRefused, CantOpenAndLockUntouched) {
    const auto &c = GetParam();
    if (c.present) {
        put_ups(c.description);
    }
    const auto r = gw();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error : can't open /dev/usb/hiddev0!!\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "open /dev/usb/hiddev0").size(), c.opens) << r.trace;
    EXPECT_EQ(sim::trace_lines(r.trace, "close /dev/usb/hiddev0").size(), c.closed ? 1u : 0u)
        << r.trace;
    EXPECT_EQ(r.trace.find("pwrd.lock"), std::string::npos) << r.trace;
    EXPECT_FALSE(sim::exists(root, kLockFile));
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, NodeRefused,
    ::testing::Values(
        NodeCase{"Missing", false, "", 2, false},
        NodeCase{"OtherVendor", true, answering_ups('0', "100\r", {"64", 10, 0x0591}), 1, true},
        NodeCase{"ByteSwappedVendor", true, answering_ups('0', "100\r", {"64", 10, 0x9005}), 1, true},
        NodeCase{"NotHiddev", true, "out=10\nin=64\n", 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GridwatchTest, ArbitraryNodeNumberIsUsedAsGiven) {
    put("fs/dev/usb/hiddev12", answering_ups('1'));
    const auto r = gw({"/dev/usb/hiddev12"});
    EXPECT_EQ(escaped(r.out), escaped("STATUS : ONBATTERY\nBCHARGE : 100\r\n"));
    EXPECT_EQ(r.status, 0);
}

// ---- Query retries ----

struct RetryCase {
    const char *name;
    std::string description;
    std::string out;
    std::string err;
    int status;
};
void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class QueryRetries : public GridwatchTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(QueryRetries, MessagesOutputAndStatus) {
    const auto &c = GetParam();
    put_ups(c.description);
    const auto r = gw();
    EXPECT_EQ(escaped(r.out), escaped(c.out));
    EXPECT_EQ(escaped(r.err), escaped(c.err));
    EXPECT_EQ(r.status, c.status);
}

std::string status_of_length(size_t n) {
    std::string s = sim::q1_reply('0');
    if (n < s.size()) {
        return s.substr(0, n - 1) + "\r";
    }
    return s.substr(0, s.size() - 1) + std::string(n - s.size(), '7') + "\r";
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, QueryRetries,
    ::testing::Values(
        RetryCase{"Status46Always", node(on(kQ1, status_of_length(46)) + on(kBl, "100\r")), "",
                  repeat_lines("Data length mismatch - retry(%d)!!\n", 20), 1},
        RetryCase{"Status48Always", node(on(kQ1, status_of_length(48)) + on(kBl, "100\r")), "",
                  repeat_lines("Data length mismatch - retry(%d)!!\n", 20), 1},
        RetryCase{"Status46ThenGood",
                  node(on(kQ1, status_of_length(46)) + on(kQ1, sim::q1_reply('0')) + on(kBl, "100\r")),
                  kOnlineReport, "Data length mismatch - retry(0)!!\n", 0},
        // Nineteen bad replies still leave the twentieth try.
        RetryCase{"GoodOnLastTry",
                  [] {
                      std::string lines;
                      for (int i = 0; i < 19; ++i) lines += on(kQ1, "NAK\r");
                      return node(lines + on(kQ1, sim::q1_reply('1')) + on(kBl, "099\r"));
                  }(),
                  "STATUS : ONBATTERY\nBCHARGE : 099\r\n",
                  repeat_lines("Data length mismatch - retry(%d)!!\n", 19), 0},
        RetryCase{"StatusSilent", node(silent(kQ1) + on(kBl, "100\r")), "",
                  repeat_lines("Error : can't receive data - retry(%d)!!\n", 20), 1},
        RetryCase{"StatusWithoutCR", node(on(kQ1, std::string(47, 'A')) + on(kBl, "100\r")), "",
                  repeat_lines("Error : can't receive data - retry(%d)!!\n", 20), 1},
        // Too few output values: the zero fill is refused, so every send fails.
        RetryCase{"OutputFieldTooShort", answering_ups('0', "100\r", {"64", 9, 0x0590}), "",
                  repeat_lines("Error : can't send command Q1\r - retry(%d)!!\n", 20), 1},
        RetryCase{"ChargeWrongLength", node(on(kQ1, sim::q1_reply('0')) + on(kBl, "1000\r")),
                  "STATUS : ONLINE\n", repeat_lines("Data length mismatch - retry(%d)!!\n", 20), 1},
        // A silent UPS leaves the status reply in the input values: 47 bytes, not 4.
        RetryCase{"ChargeSilent", node(on(kQ1, sim::q1_reply('0')) + silent(kBl)),
                  "STATUS : ONLINE\n", repeat_lines("Data length mismatch - retry(%d)!!\n", 20), 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GridwatchTest, FailedSendsDoNotWaitForAReply) {
    put_ups(answering_ups('0', "100\r", {"64", 5, 0x0590}));
    const auto r = gw();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "sleep").size(), 0u) << r.trace;
    EXPECT_EQ(sim::trace_lines(r.trace, "ioctl HIDIOCSREPORT").size(), 0u);
}

TEST_F(GridwatchTest, EachTrySendsAgainAndWaitsOneSecond) {
    put_ups(node(on(kQ1, "NAK\r") + on(kBl, "100\r")));
    const auto r = gw();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "ioctl HIDIOCSREPORT").size(), 20u);
    EXPECT_EQ(sim::trace_lines(r.trace, "sleep 1000000").size(), 20u);
    EXPECT_EQ(sim::trace_lines(r.trace, "sleep").size(), 20u);
}

// ---- Lock file ----

TEST_F(GridwatchTest, FreeLockIsTakenWithoutWaiting) {
    put_ups(answering_ups('0'));
    const auto r = gw();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const auto flocks = sim::trace_lines(r.trace, "flock");
    ASSERT_EQ(flocks.size(), 1u) << r.trace;
    EXPECT_EQ(flocks[0], "flock LOCK_EX|LOCK_NB = 0");
}

TEST_F(GridwatchTest, MissingLockFileIsCreatedWithMode0644) {
    put_ups(answering_ups('0'));
    const mode_t old = umask(022);
    const auto r = gw();
    umask(old);
    EXPECT_EQ(r.status, 0);
    const auto opens = sim::trace_lines(r.trace, "open /var/lock/pwrd.lock");
    ASSERT_EQ(opens.size(), 1u) << r.trace;
    EXPECT_EQ(opens[0], "open /var/lock/pwrd.lock O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC mode=0644 = 0");
    struct stat st {};
    ASSERT_EQ(lstat((root + "/" + kLockFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(GridwatchTest, ExistingLockFileIsNeitherTruncatedNorWritten) {
    put_ups(answering_ups('0'));
    put(kLockFile, "1234\n");
    ASSERT_EQ(chmod((root + "/" + kLockFile).c_str(), 0600), 0);
    const auto r = gw();
    EXPECT_EQ(escaped(r.out), escaped(kOnlineReport));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get(kLockFile), "1234\n");
    struct stat st {};
    ASSERT_EQ(stat((root + "/" + kLockFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GridwatchTest, MissingLockDirectoryFails) {
    put_ups(answering_ups('0'));
    sim::remove_path(root, "fs/var/lock");
    const auto r = gw();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error : can't open /var/lock/pwrd.lock\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "ioctl HIDIOCSREPORT").size(), 0u);
}

// /var/lock is writable by everyone: a link planted at the lock path must
// neither be followed nor let gridwatch create or lock the file it names.
struct LinkCase {
    const char *name;
    bool target_exists;
};
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LockPathLink : public GridwatchTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LockPathLink, IsRefusedAndTargetUntouched) {
    put_ups(answering_ups('0'));
    const std::string target = root + "/precious";
    if (GetParam().target_exists) {
        put("precious", "keep me\n");
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    }
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + kLockFile).c_str()), 0);

    const auto r = gw();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error : can't open /var/lock/pwrd.lock\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sim::trace_lines(r.trace, "flock").size(), 0u) << r.trace;
    EXPECT_EQ(sim::trace_lines(r.trace, "ioctl HIDIOCSREPORT").size(), 0u);

    struct stat st {};
    if (GetParam().target_exists) {
        EXPECT_EQ(get("precious"), "keep me\n");
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
        EXPECT_NE(stat(target.c_str(), &st), 0) << "the link's target was created";
    }
    ASSERT_EQ(lstat((root + "/" + kLockFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Gridwatch, LockPathLink,
                         ::testing::Values(LinkCase{"ToExistingFile", true},
                                           LinkCase{"Dangling", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Logged with 2>&1, the status line comes before the charge query's retries.
TEST_F(GridwatchTest, StatusLinePrecedesLaterRetriesWhenBothStreamsAreOne) {
    put_ups(node(on(kQ1, sim::q1_reply('0')) + silent(kBl)));
    sim::RunOptions merged;
    merged.merge_stderr = true;
    const auto r = run_tool(sim::gridwatch_bin(), {kNode}, merged);
    EXPECT_EQ(escaped(r.out),
              escaped("STATUS : ONLINE\n" + repeat_lines("Data length mismatch - retry(%d)!!\n", 20)));
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace upstest
