// WriteCmdLog: entries byte for byte, appending, and a log that can't be opened.
#include "ups/cmd_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/console/log_entry.h"
#include "tests/harness/sim_harness.h"

namespace {

using console_test::CtimeLine;

namespace fs = std::filesystem;

std::string Slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs in a fresh working directory, with the local time zone pinned to UTC.
class CmdLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        old_cwd = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "cmdlog.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Writes one entry and checks that the file grew by exactly it.
    void ExpectEntry(const std::string &message, const std::string &detail, const std::string &last_line) {
        const std::string before = Slurp(dir / "CmdLogFile");
        const time_t t0 = time(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = WriteCmdLog(message.c_str(), detail.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const time_t t1 = time(nullptr);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");

        const std::string after = Slurp(dir / "CmdLogFile");
        ASSERT_EQ(after.compare(0, before.size(), before), 0) << "earlier entries changed";
        const std::string entry = after.substr(before.size());
        bool matched = false;
        for (time_t t = t0; t <= t1 && !matched; ++t)
            matched = entry == std::string("\n").append(CtimeLine(t)).append(last_line);
        EXPECT_TRUE(matched) << "entry: \"" << sim::escaped(entry) << "\"";
    }

    fs::path old_cwd;
    fs::path dir;
};

struct EntryCase {
    const char *name;
    const char *message;
    const char *detail;
    const char *last_line;
};

const EntryCase kEntries[] = {
    {"command_and_detail_run_together", "Command:", "Q1", "Command:Q1\n"},
    {"empty_detail_leaves_message_alone", "The QZSeriesCmd test completely!", "", "The QZSeriesCmd test completely!\n"},
    {"percent_in_detail_verbatim", "Command:", "%s%n%d%%", "Command:%s%n%d%%\n"},
    {"percent_in_message_verbatim", "50%x done ", "%p", "50%x done %p\n"},
    {"detail_ending_in_cr_keeps_it", "The receive data is :", "(230.0 1\r", "The receive data is :(230.0 1\r\n"},
    {"both_empty", "", "", "\n"},
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class CmdLogEntryTest : public CmdLogTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(CmdLogEntryTest, NewFileBeginsWithTheEntry) {
    const EntryCase &c = GetParam();
    ExpectEntry(c.message, c.detail, c.last_line);
}

INSTANTIATE_TEST_SUITE_P(Entries, CmdLogEntryTest, ::testing::ValuesIn(kEntries),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmdLogTest, AppendsToWhatIsThereAndNeverTruncates) {
    {
        std::ofstream(dir / "CmdLogFile", std::ios::binary) << "from an earlier run\n";
    }
    ExpectEntry("HID USB1", "", "HID USB1\n");
    ExpectEntry("Command:", "exit", "Command:exit\n");
    EXPECT_EQ(Slurp(dir / "CmdLogFile").rfind("from an earlier run\n\n", 0), 0u);
}

TEST_F(CmdLogTest, NewLogGetsTheDefaultPermissionsLessTheUmask) {
    const mode_t old_mask = umask(027);
    const int result = WriteCmdLog("HID USB1", "");
    umask(old_mask);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(fs::status(dir / "CmdLogFile").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CmdLogTest, EntryIsInTheFileWhenTheCallReturns) {
    ASSERT_EQ(WriteCmdLog("Send faile!", ""), 1);
    // Nothing buffered behind: a second process reading now sees the whole entry.
    const std::string text = Slurp(dir / "CmdLogFile");
    ASSERT_EQ(text.size(), 1u + 25u + 12u);
    EXPECT_EQ(text.substr(text.size() - 12), "Send faile!\n");
}

TEST_F(CmdLogTest, LogThatIsADirectoryCannotBeOpened) {
    fs::create_directory(dir / "CmdLogFile");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = WriteCmdLog("Command:", "Q1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fs::is_empty(dir / "CmdLogFile"));
}

// A ./CmdLogFile that is no plain file gets no entry: no link is followed
// (root would write or create whatever it points at), a FIFO is never waited
// on nor written. The call returns at once with -1 and prints nothing.
enum class NotAFile { LinkToAFile, DanglingLink, HardLink, FifoWithoutReader, FifoWithReader };

struct NotAFileCase {
    const char *name;
    NotAFile kind;
};

void PrintTo(const NotAFileCase &c, std::ostream *os) { *os << c.name; }

class CmdLogNotAFileTest : public CmdLogTest, public ::testing::WithParamInterface<NotAFileCase> {
protected:
    // WriteCmdLog in a child, which a hang cannot take down with the test.
    // Return: its result, or -99 when it hung.
    static int WriteInChild() {
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);
            _exit(WriteCmdLog("Command:", "Q1") + 2);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return -98;
        return WIFEXITED(status) ? WEXITSTATUS(status) - 2 : -99;
    }
};

TEST_P(CmdLogNotAFileTest, GetsNoEntry) {
    const fs::path log = dir / "CmdLogFile";
    const fs::path victim = dir / "victim";
    int reader = -1;
    switch (GetParam().kind) {
    case NotAFile::LinkToAFile:
        std::ofstream(victim, std::ios::binary) << "keep\n";
        fs::create_symlink(victim, log);
        break;
    case NotAFile::DanglingLink:
        fs::create_symlink(victim, log);
        break;
    case NotAFile::HardLink:
        // A second name of someone else's file, as anyone may plant where
        // protected hard links are off.
        std::ofstream(victim, std::ios::binary) << "keep\n";
        fs::create_hard_link(victim, log);
        break;
    case NotAFile::FifoWithReader:
    case NotAFile::FifoWithoutReader:
        ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
        if (GetParam().kind == NotAFile::FifoWithReader) reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        break;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = WriteInChild();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, -1) << "-99: it hung";
    if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(read(reader, &byte, 1), 0) << "an entry went into the FIFO";
        close(reader);
    }
    if (GetParam().kind == NotAFile::LinkToAFile || GetParam().kind == NotAFile::HardLink) {
        EXPECT_EQ(Slurp(victim), "keep\n");
    }
    if (GetParam().kind == NotAFile::DanglingLink) {
        EXPECT_FALSE(fs::exists(victim)) << "created through the link";
    }
}

const NotAFileCase kNotAFile[] = {
    {"link_to_a_file", NotAFile::LinkToAFile},
    {"dangling_link", NotAFile::DanglingLink},
    {"hard_link_to_a_file", NotAFile::HardLink},
    {"fifo_without_reader", NotAFile::FifoWithoutReader},
    {"fifo_with_reader", NotAFile::FifoWithReader},
};

INSTANTIATE_TEST_SUITE_P(Paths, CmdLogNotAFileTest, ::testing::ValuesIn(kNotAFile),
                         [](const auto &info) { return std::string(info.param.name); });

// Root writes anywhere, but not past its own limit on open files.
TEST_F(CmdLogTest, NoFreeFileHandleGivesMinusOneAndNoFile) {
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With 0 to 2 open the next handle would be 3 or above, past the limit.
        for (int fd = 0; fd < 3; ++fd)
            if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) _exit(102);
        const rlimit none{3, 3};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(100);
        const int result = WriteCmdLog("Command:", "Q1");
        _exit(result == -1 ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: limit not set, 101: the entry was written";
    EXPECT_FALSE(fs::exists(dir / "CmdLogFile"));
}

// Consoles on one appliance share the log: entries appended by several at
// once each land whole, never one inside another.
TEST_F(CmdLogTest, EntriesOfConsolesAtOnceNeverInterleave) {
    constexpr int kWriters = 6;
    constexpr int kEntriesEach = 2000;
    fflush(nullptr);
    int start[2] = {-1, -1};
    ASSERT_EQ(pipe(start), 0);
    pid_t children[kWriters] = {};
    for (int w = 0; w < kWriters; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            // All start together, when the test closes its end.
            close(start[1]);
            char go = 0;
            if (read(start[0], &go, 1) != 0) _exit(100);
            // Long enough that a cut between its parts is likely to be hit.
            const std::string detail(300, static_cast<char>('a' + w));
            const std::string message = "Writer" + std::to_string(w) + ":";
            for (int i = 0; i < kEntriesEach; ++i) WriteCmdLog(message.c_str(), detail.c_str());
            _exit(0);
        }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string log = Slurp(dir / "CmdLogFile");
    int counts[kWriters] = {};
    size_t at = 0;
    while (at < log.size()) {
        // "\n", 24 characters of date and "\n", "WriterN:", 300 times one letter, "\n"
        const size_t length = 1 + 25 + 8 + 300 + 1;
        ASSERT_LE(at + length, log.size()) << "cut entry at " << at;
        const std::string entry = log.substr(at, length);
        ASSERT_EQ(entry[0], '\n') << "at " << at << ": \"" << sim::escaped(entry) << "\"";
        ASSERT_EQ(entry[25], '\n') << "at " << at << ": \"" << sim::escaped(entry) << "\"";
        const int w = entry[32] - '0';
        ASSERT_TRUE(entry.compare(26, 6, "Writer") == 0 && w >= 0 && w < kWriters && entry[33] == ':')
            << "at " << at << ": \"" << sim::escaped(entry) << "\"";
        ASSERT_EQ(entry.substr(34, 301), std::string(300, static_cast<char>('a' + w)) + "\n")
            << "at " << at << ": entries interleave";
        ++counts[w];
        at += length;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kEntriesEach) << "writer " << w;
}

// Every entry is written under the log's lock. A holder that lets go within
// the wait only delays the entry; one that keeps it past the wait (anyone
// who can read the log can lock it) costs that entry, dropped whole, and
// never stops the console for longer than the wait.
struct LockHolderCase {
    const char *name;
    int hold_ms;       // how long another process holds the log's lock
    bool written;
    double least_s;    // the call's shortest and longest time
    double most_s;
};

void PrintTo(const LockHolderCase &c, std::ostream *os) { *os << c.name; }

class CmdLogLockTest : public CmdLogTest, public ::testing::WithParamInterface<LockHolderCase> {};

TEST_P(CmdLogLockTest, EntryWaitsForTheLockAWhileOnly) {
    const LockHolderCase &c = GetParam();
    { std::ofstream(dir / "CmdLogFile") << "before\n"; }
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open("CmdLogFile", O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "L", 1) != 1) _exit(1);
        usleep(static_cast<useconds_t>(c.hold_ms) * 1000);
        _exit(0);
    }
    close(ready[1]);
    char locked = 0;
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    close(ready[0]);
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(WriteCmdLog("Command:", "Q1"), 1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double took = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const std::string log = Slurp(dir / "CmdLogFile");
    if (c.written) {
        EXPECT_EQ(log.size(), 7u + 1 + 25 + 10 + 1) << sim::escaped(log);
        EXPECT_EQ(log.substr(log.size() - 11), "Command:Q1\n");
    } else {
        EXPECT_EQ(log, "before\n");
    }
    EXPECT_GE(took, c.least_s);
    EXPECT_LE(took, c.most_s);
}

const LockHolderCase kLockHolders[] = {
    {"lets_go_within_the_wait", 400, true, 0.35, 3.0},
    {"keeps_it_past_the_wait", 60000, false, 2.9, 10.0},
};

INSTANTIATE_TEST_SUITE_P(Holders, CmdLogLockTest, ::testing::ValuesIn(kLockHolders),
                         [](const auto &info) { return std::string(info.param.name); });

// Under a file-size limit an entry that would cross it is dropped whole, and
// the file keeps only whole entries; one that ends exactly at the limit fits.
struct SizeLimitCase {
    const char *name;
    int room_over_entry;  // bytes of room beyond one entry: negative for less than one
    size_t entries;       // whole entries in the file after two writes
};

void PrintTo(const SizeLimitCase &c, std::ostream *os) { *os << c.name; }

class CmdLogSizeLimitTest : public CmdLogTest, public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(CmdLogSizeLimitTest, EntriesPastTheLimitAreDroppedWhole) {
    const SizeLimitCase &c = GetParam();
    // Built piece by piece: GCC 12 at -O3 flags the one-expression form with a false -Wrestrict.
    std::string entry_text = "\n";
    entry_text += CtimeLine(time(nullptr));
    entry_text += "Command:Q1\n";
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlim_t room = static_cast<rlim_t>(static_cast<int>(entry_text.size()) + c.room_over_entry);
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
        const int first = WriteCmdLog("Command:", "Q1");
        const int second = WriteCmdLog("Command:", "Q1");
        _exit(first == 1 && second == 1 ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: limit not set, 101: a result was not 1";
    const std::string log = Slurp(dir / "CmdLogFile");
    ASSERT_EQ(log.size(), entry_text.size() * c.entries) << sim::escaped(log);
    if (c.entries > 0) {
        EXPECT_EQ(log.substr(26), "Command:Q1\n");
    }
}

const SizeLimitCase kSizeLimits[] = {
    {"room_for_one_and_a_half", static_cast<int>((1 + 25 + 11) / 2), 1},
    {"room_for_exactly_one", 0, 1},
    {"one_byte_short_of_one", -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Limits, CmdLogSizeLimitTest, ::testing::ValuesIn(kSizeLimits),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
