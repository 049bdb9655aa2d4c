// The HID transport in-process, against the simulation linked into this
// test: what a send writes into output report 0, what a receive makes of
// the input values, the raw read, and the open with its vendor check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness/inprocess.h"
#include "tests/ups/ups_fixture.h"
#include "ups/hid_transport.h"
#include "ups/status_check.h"

namespace upstest {
namespace {

using sim::escaped;
using namespace std::string_literals;

class Transport : public sim::InProcessTest {
protected:
    void TearDown() override {
        for (int fd : opened) close(fd);
        sim::InProcessTest::TearDown();
    }
    int open_ups(const std::string &description) {
        put(kNodeFile, description);
        start();
        const int fd = OpenHIDUsb_Lib(kNode.c_str());
        if (fd >= 0) opened.push_back(fd);
        return fd;
    }
    std::string trace() { return get("trace"); }

    std::vector<int> opened;
};

// A record whose every byte is a marker, so that stray writes show.
DeviceRecord marked_record(int fd) {
    DeviceRecord dev;
    std::memset(&dev, 0x5a, sizeof dev);
    dev.fd = fd;
    return dev;
}

void expect_untouched_except_reply(const DeviceRecord &dev, int fd) {
    DeviceRecord want;
    std::memset(&want, 0x5a, sizeof want);
    EXPECT_EQ(dev.index, want.index);
    EXPECT_EQ(dev.number, want.number);
    EXPECT_EQ(dev.fd, fd);
    EXPECT_EQ(std::memcmp(dev.path, want.path, sizeof dev.path), 0);
}

// ---- Send ----

struct SendCase {
    const char *name;
    std::string cmd;
    int32_t len;
    int out;                           // values in the unit's output field
    int result;
    std::vector<std::string> usages;   // "usage=value" of every HIDIOCSUSAGE that went through
    bool report_sent;
};
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> set_usages(const std::string &cmd, size_t upto) {
    std::vector<std::string> out;
    for (size_t i = 0; i < upto; ++i) {
        const unsigned v = i < cmd.size() ? static_cast<unsigned char>(cmd[i]) : 0;
        out.push_back(std::to_string(i) + "=" + std::to_string(v));
    }
    return out;
}

class Send : public Transport, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Send, WritesOutputReportZero) {
    const auto &c = GetParam();
    const int fd = open_ups(node("", {"64", c.out, 0x0590}));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteCmdHIDUsb_Lib(fd, c.cmd.data(), c.len), c.result);

    std::vector<std::string> usages;
    for (const auto &line : sim::trace_lines(trace(), "ioctl HIDIOCSUSAGE")) {
        if (line.find("= 0") == std::string::npos) continue;
        const auto u = line.find("usage=") + 6;
        const auto v = line.find(" value=");
        usages.push_back(line.substr(u, v - u) + "=" + line.substr(v + 7, line.find(' ', v + 7) - v - 7));
    }
    EXPECT_EQ(usages, c.usages);
    EXPECT_EQ(sim::trace_lines(trace(), "ioctl HIDIOCSREPORT type=2 id=0x0 num_fields=1 = 0").size(),
              c.report_sent ? 1u : 0u);
    // Every command byte is preceded by its lookup, the fill by none.
    const size_t bytes = c.len > 0 ? static_cast<size_t>(c.len) : 0;
    if (c.report_sent) {
        EXPECT_EQ(sim::trace_lines(trace(), "ioctl HIDIOCGUCODE").size(), bytes);
    }
}

const std::string kTen = "ABCDEFGHI\r";
const std::string kTwelve = "ABCDEFGHIJK\r";

INSTANTIATE_TEST_SUITE_P(
    Transport, Send,
    ::testing::Values(
        SendCase{"ShortIsZeroFilledToTen", "Q1\r", 3, 10, 3, set_usages("Q1\r", 10), true},
        SendCase{"TenBytesNoFill", kTen, 10, 10, 10, set_usages(kTen, 10), true},
        SendCase{"TwelveBytesNoFill", kTwelve, 12, 12, 12, set_usages(kTwelve, 12), true},
        // The field is too short for the command: the send stops and no report goes out.
        SendCase{"LongerThanField", kTwelve, 12, 10, 0, set_usages(kTwelve, 10), false},
        SendCase{"FieldTooShortForFill", "Q1\r", 3, 9, 0, set_usages("Q1\r", 9), false},
        // Nothing to send is a failed send, although ten zero values went out.
        SendCase{"EmptyCommand", "", 0, 10, 0, set_usages("", 10), true},
        SendCase{"NegativeLength", "Q1\r", -1, 10, 0, {}, false},
        SendCase{"HighBytesUnsigned", "\xff\x80\r", 3, 10, 3, set_usages("\xff\x80\r", 10), true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transport, SendLooksUpThePreviousPositionBeforeMovingOn) {
    const int fd = open_ups(node(""));
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Bl ?\r", 5), 5);
    std::vector<std::string> lookups;
    for (const auto &line : sim::trace_lines(trace(), "ioctl HIDIOCGUCODE"))
        lookups.push_back(line.substr(line.find("usage=")));
    EXPECT_EQ(lookups, (std::vector<std::string>{"usage=0 = 0", "usage=0 = 0", "usage=1 = 0",
                                                 "usage=2 = 0", "usage=3 = 0"}));
}

TEST_F(Transport, SendFailsOnTheFirstRefusedCall) {
    // Fail each call of a 3-byte send in turn: 3 lookups, 10 sets, 1 report.
    for (int nth = 2; nth <= 15; ++nth) {  // ioctl 1 is the open's vendor check
        SCOPED_TRACE(nth);
        put("faults", "ioctl " + std::to_string(nth) + "\n");
        const int fd = open_ups(node(""));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WriteCmdHIDUsb_Lib(fd, "Q1\r", 3), 0);
        const auto t = trace();
        const auto injected = t.find("(injected)");
        ASSERT_NE(injected, std::string::npos);
        EXPECT_EQ(t.find("ioctl", injected), std::string::npos) << "the send went on: " << t;
    }
}

// ---- Receive ----

struct ReceiveCase {
    const char *name;
    std::string in;
    std::string values;  // input values the unit holds, in walk order
    int result;
    std::string reply;   // the reply's bytes; zeros follow up to 64
    std::string numbers = "";  // instead of values: values of any width, "65,256,0x10d"
};
void PrintTo(const ReceiveCase &c, std::ostream *os) { *os << c.name; }

class Receive : public Transport, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receive, CollectsNonzeroValuesThroughTheLastCR) {
    const auto &c = GetParam();
    const std::string held = c.numbers.empty() ? "state=" + esc(c.values) : "values=" + c.numbers;
    const int fd = open_ups(node(held + "\n", {c.in, 10, 0x0590}));
    ASSERT_GE(fd, 0);
    DeviceRecord dev = marked_record(fd);
    EXPECT_EQ(GetReportHIDUsb_Lib(&dev), c.result);
    std::string want = c.reply;
    want.resize(64, '\0');
    EXPECT_EQ(escaped(std::string(dev.reply, sizeof dev.reply)), escaped(want));
    expect_untouched_except_reply(dev, fd);
}

std::string nonzero_run(size_t n, char fill = 'x') { return std::string(n, fill); }

// `count` values of 'x', each followed by a value whose low byte is 0, then CR.
std::string x_with_wide_zeros(int count) {
    std::string numbers;
    for (int i = 0; i < count; ++i) numbers += "120,256,";
    return numbers + "13";
}

INSTANTIATE_TEST_SUITE_P(
    Transport, Receive,
    ::testing::Values(
        ReceiveCase{"ZerosSkipped", "64", "A\0B\r"s, 3, "AB\r"},
        ReceiveCase{"NoCR", "64", "ABC", 0, ""},
        ReceiveCase{"AllZero", "64", "", 0, ""},
        ReceiveCase{"RunsToLastCR", "64", "A\rB\rC", 4, "A\rB\r"},
        ReceiveCase{"Exactly64", "64", nonzero_run(63) + "\r", 64, nonzero_run(63) + "\r"},
        // The 65th nonzero value is past the collection area: its CR does not count.
        ReceiveCase{"CRPastTheCap", "64,64", "abc\r" + nonzero_run(60) + "\r", 4, "abc\r"},
        ReceiveCase{"OnlyCRPastTheCap", "128", nonzero_run(70) + "\r", 0, ""},
        ReceiveCase{"SeveralReports", "8;8;48", "AAAAAAA\0BBB\0\0\0\0\0CC\r"s, 13, "AAAAAAABBBCC\r"},
        ReceiveCase{"ShortFields", "4,4", "AB\rC" "DE\r\0"s, 7, "AB\rCDE\r"},
        ReceiveCase{"NoInputReports", "", "", 0, ""},
        // Wider fields: only the low byte is text, and a value whose low byte is 0 is as empty as 0.
        ReceiveCase{"WideValuesGiveTheirLowByte", "64", "", 3, " A\r", "0x20,256,0x141,-256,0x10D,0x300"},
        ReceiveCase{"WideZeroInsideTheReply", "8;8", "", 3, "AB\r", "65,0x200,0,66,0,0,0,0,13,0x1000"},
        ReceiveCase{"WideZerosTakeNoRoom", "64,64", "", 64, nonzero_run(63) + "\r", x_with_wide_zeros(63)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transport, ReceiveWaitsOneSecondAndDrainsTheQueueFirst) {
    const int fd = open_ups(node(on(kQ1, "OK\r")));
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Q1\r", 3), 3);
    DeviceRecord dev = marked_record(fd);
    ASSERT_EQ(GetReportHIDUsb_Lib(&dev), 3);
    const auto t = trace();
    const auto wait = t.find("sleep 1000000\n");
    const auto drain = t.find("read 520 = 512\n");  // 64 queued event records
    ASSERT_NE(wait, std::string::npos) << t;
    ASSERT_NE(drain, std::string::npos) << t;
    EXPECT_LT(wait, drain);
    EXPECT_LT(drain, t.find("ioctl HIDIOCGREPORTINFO"));
    EXPECT_EQ(std::string(dev.reply), "OK\r");
}

TEST_F(Transport, UnansweredCommandLeavesTheLastReplyInPlace) {
    const int fd = open_ups(node(on(kQ1, "OK\r") + silent(kBl)));
    DeviceRecord dev = marked_record(fd);
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Q1\r", 3), 3);
    ASSERT_EQ(GetReportHIDUsb_Lib(&dev), 3);
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Bl ?\r", 5), 5);
    EXPECT_EQ(GetReportHIDUsb_Lib(&dev), 3);
    EXPECT_EQ(std::string(dev.reply), "OK\r");
    EXPECT_EQ(GetReportHIDUsb_Lib(&dev), 3);
}

// ---- Raw read ----

TEST_F(Transport, RawReadWithNothingQueuedFailsTwice) {
    const int fd = open_ups(node(""));
    DeviceRecord dev = marked_record(fd);
    ::testing::internal::CaptureStderr();
    const int got = ReadCmdHIDUsb_Lib(&dev);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err,
              "ReadCmdHIDUsb_Lib : can't read data(-1) - retry once more!!\n"
              "ReadCmdHIDUsb_Lib : retry fail(-1)!!\n");
    EXPECT_EQ(std::string(dev.reply, sizeof dev.reply), std::string(64, '\0'));
    expect_untouched_except_reply(dev, fd);
    EXPECT_EQ(sim::trace_lines(trace(), "read 64 = -1 EAGAIN").size(), 2u);
}

TEST_F(Transport, RawReadCopiesQueuedEventRecords) {
    const int fd = open_ups(node(on(kQ1, "OK\r")));
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Q1\r", 3), 3);
    DeviceRecord dev = marked_record(fd);
    ::testing::internal::CaptureStderr();
    const int got = ReadCmdHIDUsb_Lib(&dev);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got, 64);
    // Eight hiddev_event records: usage code, then the value ('O', 'K', CR, zeros).
    int32_t values[8];
    for (int i = 0; i < 8; ++i) std::memcpy(&values[i], dev.reply + 8 * i + 4, 4);
    EXPECT_EQ(values[0], 'O');
    EXPECT_EQ(values[1], 'K');
    EXPECT_EQ(values[2], '\r');
    EXPECT_EQ(values[3], 0);
    expect_untouched_except_reply(dev, fd);
}

TEST_F(Transport, RawReadRetriesOnceAfterAFailure) {
    put("faults", "read 1\n");
    const int fd = open_ups(node(on(kQ1, "OK\r")));
    ASSERT_EQ(WriteCmdHIDUsb_Lib(fd, "Q1\r", 3), 3);
    DeviceRecord dev = marked_record(fd);
    ::testing::internal::CaptureStderr();
    const int got = ReadCmdHIDUsb_Lib(&dev);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ReadCmdHIDUsb_Lib : can't read data(-1) - retry once more!!\n");
    EXPECT_EQ(got, 64);
}

// ---- Open ----

struct OpenCase {
    const char *name;
    bool present;
    std::string description;
    std::string faults;
    bool accepted;
    size_t opens;
    size_t closes;
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class Open : public Transport, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Open, AcceptsOnlyTheUpsVendor) {
    const auto &c = GetParam();
    if (c.present) put(kNodeFile, c.description);
    if (!c.faults.empty()) put("faults", c.faults);
    start();
    const int fd = OpenHIDUsb_Lib(kNode.c_str());
    if (fd >= 0) opened.push_back(fd);
    EXPECT_EQ(fd >= 0, c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(sim::trace_lines(trace(), "open /dev/usb/hiddev0 O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC").size(),
              c.opens);
    EXPECT_EQ(sim::trace_lines(trace(), "close /dev/usb/hiddev0").size(), c.closes);
    if (fd >= 0) {
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(CheckHIDUsbVendor_Lib(fd), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, Open,
    ::testing::Values(OpenCase{"Ups", true, node(""), "", true, 1, 0},
                      OpenCase{"SecondTry", true, node(""), "open 1\n", true, 2, 0},
                      OpenCase{"BothTriesFail", true, node(""), "open 1\nopen 2\n", false, 2, 0},
                      OpenCase{"Missing", false, "", "", false, 2, 0},
                      OpenCase{"OtherVendor", true, node("", {"64", 10, 0x0591}), "", false, 1, 1},
                      OpenCase{"NotHiddev", true, "in=64\n", "", false, 1, 1},
                      OpenCase{"DevInfoFails", true, node(""), "ioctl 1\n", false, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Query table ----

TEST(QueryTable, HoldsBothCommandsZeroPadded) {
    QueryEntry table[2];
    std::memset(table, 0xa5, sizeof table);
    EXPECT_EQ(InitQZSeriesCmd(table), 1);
    EXPECT_EQ(table[0].index, 0);
    EXPECT_EQ(std::string(table[0].command, 8), "Q1\r\0\0\0\0\0"s);
    EXPECT_EQ(table[0].command_length, 3);
    EXPECT_EQ(table[0].reply_length, 47);
    EXPECT_EQ(table[1].index, 1);
    EXPECT_EQ(std::string(table[1].command, 8), "Bl ?\r\0\0\0"s);
    EXPECT_EQ(table[1].command_length, 5);
    EXPECT_EQ(table[1].reply_length, 4);
}

}  // namespace
}  // namespace upstest
