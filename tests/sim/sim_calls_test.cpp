// The simulation linked into this test answers the clock and stat calls
// that this test makes, whichever names the build's time_t width gives
// them in the C library: the fake clock, the fake sleeps, and stat on
// sandbox paths with their trace lines.
#include <fcntl.h>
#include <linux/hiddev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness/inprocess.h"

namespace {

// Past 2038-01-19 03:14:07 UTC, so that a clock cut to 32 bits shows.
constexpr long long kClock = 2214129600LL;  // Wed Feb 29 12:00:00 2040 UTC

class SimCallsTest : public sim::InProcessTest {
protected:
    void start_with_clock(long long clock) {
        put("clock", std::to_string(clock) + "\n");
        start();
    }
};

long long MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- reading the clock ------------------------------------------------------

struct ReadCase {
    const char *name;
    long long (*seconds)();
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

const ReadCase kReads[] = {
    {"time", [] { return static_cast<long long>(time(nullptr)); }},
    {"time_into_argument",
     [] {
         time_t t = 0;
         time(&t);
         return static_cast<long long>(t);
     }},
    {"gettimeofday",
     [] {
         timeval tv{};
         return gettimeofday(&tv, nullptr) == 0 ? static_cast<long long>(tv.tv_sec) : -1LL;
     }},
    {"clock_gettime_realtime",
     [] {
         timespec ts{};
         return clock_gettime(CLOCK_REALTIME, &ts) == 0 ? static_cast<long long>(ts.tv_sec) : -1LL;
     }},
};

class SimClockReadTest : public SimCallsTest, public ::testing::WithParamInterface<ReadCase> {};

// Whole seconds of the fake time slept count; the rest waits for more.
TEST_P(SimClockReadTest, AnswersTheSandboxClockPlusTheTimeSlept) {
    start_with_clock(kClock);
    EXPECT_EQ(GetParam().seconds(), kClock);
    usleep(2500000);
    EXPECT_EQ(GetParam().seconds(), kClock + 2);
    usleep(500000);
    EXPECT_EQ(GetParam().seconds(), kClock + 3);
}

INSTANTIATE_TEST_SUITE_P(Reads, SimClockReadTest, ::testing::ValuesIn(kReads),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimCallsTest, SubSecondsComeFromTheTimeSlept) {
    start_with_clock(kClock);
    usleep(1250000);
    timeval tv{};
    ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(static_cast<long long>(tv.tv_sec), kClock + 1);
    EXPECT_EQ(static_cast<long>(tv.tv_usec), 250000L);
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(static_cast<long long>(ts.tv_sec), kClock + 1);
    EXPECT_EQ(ts.tv_nsec, 250000000L);
}

// ---- sleeping -----------------------------------------------------------------

struct SleepCase {
    const char *name;
    int (*sleep_three_seconds)();  // the call's result
};

void PrintTo(const SleepCase &c, std::ostream *os) { *os << c.name; }

const SleepCase kSleeps[] = {
    {"sleep", [] { return static_cast<int>(sleep(3)); }},
    {"usleep", [] { return usleep(3000000); }},
    {"nanosleep",
     [] {
         const timespec req{3, 0};
         timespec rem{};
         return nanosleep(&req, &rem);
     }},
    {"clock_nanosleep_relative",
     [] {
         const timespec req{2, 999999999};
         timespec rem{};
         return clock_nanosleep(CLOCK_REALTIME, 0, &req, &rem);
     }},
};

class SimSleepTest : public SimCallsTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SimSleepTest, ReturnsAtOnceAndAdvancesTheClock) {
    start_with_clock(kClock);
    const long long before = MonotonicMs();
    EXPECT_EQ(GetParam().sleep_three_seconds(), 0);
    EXPECT_LT(MonotonicMs() - before, 1000) << "slept for real";
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    const long long slept_us = (static_cast<long long>(ts.tv_sec) - kClock) * 1000000 + ts.tv_nsec / 1000;
    EXPECT_GE(slept_us, 2999999);
    EXPECT_LE(slept_us, 3000000);
    EXPECT_EQ(sim::trace_lines(get("trace"), "sleep ").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sleeps, SimSleepTest, ::testing::ValuesIn(kSleeps),
                         [](const auto &info) { return std::string(info.param.name); });

// The monotonic clock is not faked: a sleep measured on it takes its real
// time, whether for a length or to an absolute time, and both are traced
// alike. A program that sleeps for a length it meant as an end point would
// otherwise loop at full speed in the simulation and sleep for ages on the
// kernel.
TEST_F(SimCallsTest, MonotonicSleepsOfBothKindsAreReal) {
    start_with_clock(kClock);
    const long long before = MonotonicMs();
    const timespec length{0, 150000000};
    ASSERT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &length, nullptr), 0);
    const long long after_relative = MonotonicMs();
    timespec end{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &end), 0);
    end.tv_nsec += 150000000;
    if (end.tv_nsec >= 1000000000) {
        end.tv_nsec -= 1000000000;
        ++end.tv_sec;
    }
    ASSERT_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr), 0);
    const long long after_absolute = MonotonicMs();
    EXPECT_GE(after_relative - before, 150);
    EXPECT_GE(after_absolute - after_relative, 140);
    const std::vector<std::string> sleeps = sim::trace_lines(get("trace"), "sleep ");
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], "sleep 150000");
    const long long absolute_us = std::stoll(sleeps[1].substr(6));
    EXPECT_GT(absolute_us, 100000);
    EXPECT_LE(absolute_us, 150000);
    // The fake clock did not move.
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(static_cast<long long>(ts.tv_sec), kClock);
}

// ---- stat on sandbox paths ------------------------------------------------------

struct StatCase {
    const char *name;
    int (*call)(const char *path, struct stat *sb);
    const char *trace_name;
};

void PrintTo(const StatCase &c, std::ostream *os) { *os << c.name; }

const StatCase kStats[] = {
    {"stat", [](const char *p, struct stat *sb) { return stat(p, sb); }, "stat"},
    {"lstat", [](const char *p, struct stat *sb) { return lstat(p, sb); }, "lstat"},
    {"fstatat", [](const char *p, struct stat *sb) { return fstatat(AT_FDCWD, p, sb, 0); }, "stat"},
};

class SimStatTest : public SimCallsTest, public ::testing::WithParamInterface<StatCase> {};

TEST_P(SimStatTest, SeesTheSandboxFileAndTracesTheCall) {
    put("fs/proc/sysboard/boardmodel", "KRV-PX\n");
    start();
    struct stat sb {};
    ASSERT_EQ(GetParam().call("/proc/sysboard/boardmodel", &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(static_cast<long long>(sb.st_size), 7LL);
    errno = 0;
    EXPECT_EQ(GetParam().call("/proc/sysboard/none", &sb), -1);
    EXPECT_EQ(errno, ENOENT);
    const std::string name = GetParam().trace_name;
    EXPECT_EQ(get("trace"),
              name + " /proc/sysboard/boardmodel = 0\n" + name + " /proc/sysboard/none = -1 ENOENT\n");
}

// A fault for stat reaches every member of the family.
TEST_P(SimStatTest, InjectedFaultFailsTheCall) {
    put("fs/proc/sysboard/boardmodel", "KRV-PX\n");
    put("faults", "stat path=/proc/sysboard/boardmodel EACCES\n");
    start();
    struct stat sb {};
    errno = 0;
    EXPECT_EQ(GetParam().call("/proc/sysboard/boardmodel", &sb), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(get("trace"),
              std::string(GetParam().trace_name) + " /proc/sysboard/boardmodel = -1 EACCES (injected)\n");
}

INSTANTIATE_TEST_SUITE_P(Stats, SimStatTest, ::testing::ValuesIn(kStats),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- sysfs GPIO exports, as the kernel answers them -------------------------

// A write through a stream, as programs make it: the answer of the close.
int StreamWrite(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        return errno;
    }
    (void)fputs(text, f);
    errno = 0;
    return fclose(f) == 0 ? 0 : errno;
}

struct ExportCase {
    const char *name;
    bool exported_before;
    bool board_refuses;
    int answer;      // errno of the export, 0 for success
    bool exported;   // the line's directory afterwards
};

void PrintTo(const ExportCase &c, std::ostream *os) { *os << c.name; }

// gpiolib finds a line that is already requested before it asks the chip,
// so a board that refuses requests still answers EBUSY for an exported line.
const ExportCase kExports[] = {
    {"fresh_line", false, false, 0, true},
    {"exported_line", true, false, EBUSY, true},
    {"fresh_line_board_refuses", false, true, EINVAL, false},
    {"exported_line_board_refuses", true, true, EBUSY, true},
};

class SimExportTest : public SimCallsTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(SimExportTest, AnswersAsTheKernel) {
    put("fs/sys/class/gpio/export", "");
    start();
    if (GetParam().exported_before) {
        ASSERT_EQ(StreamWrite("/sys/class/gpio/export", "45\n"), 0);
    }
    if (GetParam().board_refuses) {
        put("gpio/refuse_export", "");
    }
    EXPECT_EQ(StreamWrite("/sys/class/gpio/export", "45\n"), GetParam().answer);
    EXPECT_EQ(sim::exists(root, "fs/sys/class/gpio/gpio45/value"), GetParam().exported);
}

INSTANTIATE_TEST_SUITE_P(Exports, SimExportTest, ::testing::ValuesIn(kExports),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a hiddev unit unplugged under an open handle -----------------------------

int VendorOf(int fd) {
    hiddev_devinfo info{};
    return ioctl(fd, HIDIOCGDEVINFO, &info) == 0 ? info.vendor & 0xffff : -errno;
}

// The kernel answers ENODEV to every ioctl on the handle of an unplugged
// unit and EIO to a read once its queue is empty; a unit plugged again is a
// new device, which the old handle never reaches.
TEST_F(SimCallsTest, UnpluggedUnitFailsItsHandlesForGood) {
    const std::string unit = "vendor=0x0591\nout=10\nin=64\n";
    put("fs/dev/usb/hiddev1", unit);
    start();
    const int old_fd = open("/dev/usb/hiddev1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(old_fd, 0);
    EXPECT_EQ(VendorOf(old_fd), 0x0591);
    char events[64];
    errno = 0;
    EXPECT_EQ(read(old_fd, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);

    sim::remove_path(root, "fs/dev/usb/hiddev1");
    EXPECT_EQ(VendorOf(old_fd), -ENODEV);
    errno = 0;
    EXPECT_EQ(read(old_fd, events, sizeof events), -1);
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(open("/dev/usb/hiddev1", O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);

    put("fs/dev/usb/hiddev1", unit);
    EXPECT_EQ(VendorOf(old_fd), -ENODEV);
    const int new_fd = open("/dev/usb/hiddev1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(new_fd, 0);
    EXPECT_EQ(VendorOf(new_fd), 0x0591);
    close(new_fd);
    close(old_fd);
}

int SendCommand(int fd, const char *cmd) {
    for (unsigned i = 0; i < 10; ++i) {
        hiddev_usage_ref ref{};
        ref.report_type = HID_REPORT_TYPE_OUTPUT;
        ref.usage_index = i;
        ref.value = i < strlen(cmd) ? static_cast<unsigned char>(cmd[i]) : 0;
        if (ioctl(fd, HIDIOCSUSAGE, &ref) != 0) return -errno;
    }
    hiddev_report_info ri{};
    ri.report_type = HID_REPORT_TYPE_OUTPUT;
    ri.num_fields = 1;
    return ioctl(fd, HIDIOCSREPORT, &ri) == 0 ? 0 : -errno;
}

// Each of the kernel's handles queues the event records that come after
// its open: a handle opened after a reply reads none of it, while the
// input values show the reply to every handle.
TEST_F(SimCallsTest, EachHandleQueuesTheEventsAfterItsOpen) {
    put("fs/dev/usb/hiddev0", "vendor=0x0590\nout=10\nin=64\non Q1\\r=(OK\\r\n");
    start();
    const int first = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(first, 0);
    ASSERT_EQ(SendCommand(first, "Q1\r"), 0);
    const int later = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(later, 0);
    char events[520];
    errno = 0;
    EXPECT_EQ(read(later, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    hiddev_usage_ref ref{};
    ref.report_type = HID_REPORT_TYPE_INPUT;
    ASSERT_EQ(ioctl(later, HIDIOCGUSAGE, &ref), 0);
    EXPECT_EQ(ref.value, '(');
    EXPECT_EQ(read(first, events, sizeof events), 64 * 8);
    errno = 0;
    EXPECT_EQ(read(first, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(later);
    close(first);
}

// A chip that fails direction changes of a line (gpio/failN) leaves the
// line as it was; the other words are still refused first.
TEST_F(SimCallsTest, FailingChipKeepsTheLineAsItWas) {
    put("fs/sys/class/gpio/export", "");
    start();
    ASSERT_EQ(StreamWrite("/sys/class/gpio/export", "45\n"), 0);
    ASSERT_EQ(StreamWrite("/sys/class/gpio/gpio45/direction", "high"), 0);
    put("gpio/fail45", "");
    EXPECT_EQ(StreamWrite("/sys/class/gpio/gpio45/direction", "low"), EIO);
    EXPECT_EQ(StreamWrite("/sys/class/gpio/gpio45/direction", "in"), EIO);
    EXPECT_EQ(StreamWrite("/sys/class/gpio/gpio45/direction", "sideways"), EINVAL);
    EXPECT_EQ(get("fs/sys/class/gpio/gpio45/direction"), "out\n");
    EXPECT_EQ(get("fs/sys/class/gpio/gpio45/value"), "1\n");
    sim::remove_path(root, "gpio/fail45");
    EXPECT_EQ(StreamWrite("/sys/class/gpio/gpio45/direction", "low"), 0);
    EXPECT_EQ(get("fs/sys/class/gpio/gpio45/value"), "0\n");
}

}  // namespace
