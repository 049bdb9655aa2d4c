// WriteCmdLog: entries byte for byte, appending, and a log that can't be opened.
#include "ups/cmd_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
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

}  // namespace
