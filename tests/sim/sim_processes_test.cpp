// Processes sharing one sandbox see the simulated kernel as processes see
// the real one: of two exports of a line the second gets EBUSY, and a
// sysfs file is never read half written. Without this, tests of programs
// started together would prove nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness/inprocess.h"

namespace {

class SimProcessesTest : public sim::InProcessTest {
protected:
    // Forks `count` children that wait at one gate, then run `work`; each
    // child's exit status is what `work` answered.
    std::vector<int> together(int count, int (*work)(int index)) {
        int gate[2];
        EXPECT_EQ(pipe(gate), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);
                _exit(work(i));
            }
            pids.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        std::vector<int> statuses;
        for (const pid_t pid : pids) {
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            statuses.push_back(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
        }
        return statuses;
    }
};

// Return: 0 when the export was taken, the errno the kernel refused it with, or 99.
int export_line_45(int) {
    FILE *f = fopen("/sys/class/gpio/export", "w");
    if (f == nullptr) return 99;
    (void)fputs("45\n", f);
    return fclose(f) == 0 ? 0 : errno;
}

TEST_F(SimProcessesTest, OfExportsStartedTogetherOneTakesTheLineTheOthersGetEbusy) {
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim::remove_path(root, "fs/sys/class/gpio/gpio45");
        start();
        const std::vector<int> statuses = together(16, export_line_45);
        int taken = 0;
        for (const int s : statuses) {
            if (s == 0) {
                ++taken;
            } else {
                EXPECT_EQ(s, EBUSY);
            }
        }
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(get("fs/sys/class/gpio/gpio45/direction"), "in\n");
        EXPECT_EQ(get("fs/sys/class/gpio/gpio45/value"), "0\n");
        if (HasFailure()) return;
    }
}

constexpr int kToggles = 400;

// Return: 0 after switching line 45 back and forth, 99 when a write failed.
int toggle_line_45(int index) {
    if (index != 0) {
        // The readers: every read of the value file finds a whole level.
        for (int i = 0; i < kToggles * 2; ++i) {
            FILE *f = fopen("/sys/class/gpio/gpio45/value", "r");
            if (f == nullptr) return 98;
            const int c = fgetc(f);
            fclose(f);
            if (c != '0' && c != '1') return 97;
        }
        return 0;
    }
    for (int i = 0; i < kToggles; ++i) {
        FILE *f = fopen("/sys/class/gpio/gpio45/value", "w");
        if (f == nullptr) return 99;
        (void)fputs(i % 2 ? "1\n" : "0\n", f);
        if (fclose(f) != 0) return 99;
    }
    return 0;
}

TEST_F(SimProcessesTest, ReaderNeverSeesAValueFileHalfWritten) {
    put("fs/sys/class/gpio/gpio45/direction", "out\n");
    put("fs/sys/class/gpio/gpio45/value", "1\n");
    start();
    const std::vector<int> statuses = together(3, toggle_line_45);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
}

// Sandbox directory of line 45, set before the children are forked.
std::string g_line_45_dir;

// Return: 0 after exporting and unexporting line 45, or 99; the readers 0
// when each time the line's direction file was there, so was its value file.
int export_and_look(int index) {
    if (index == 0) {
        for (int i = 0; i < kToggles; ++i) {
            for (const char *file : {"/sys/class/gpio/export", "/sys/class/gpio/unexport"}) {
                FILE *f = fopen(file, "w");
                if (f == nullptr) return 99;
                (void)fputs("45\n", f);
                if (fclose(f) != 0) return 99;
            }
        }
        return 0;
    }
    for (int i = 0; i < kToggles * 4; ++i) {
        // Looked at through a handle on one directory: two looks by name could
        // see two different lines, one unexported and one exported in between.
        const int dir = open(g_line_45_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        struct stat info {};
        // The value file first: taking a line down removes its direction file
        // before its value file, so a direction file seen after a missing
        // value file belongs to a line that was never whole.
        const bool value = fstatat(dir, "value", &info, 0) == 0;
        const bool direction = fstatat(dir, "direction", &info, 0) == 0;
        close(dir);
        if (!value && direction) return 97;
        if (!value) continue;
        FILE *f = fopen("/sys/class/gpio/gpio45/value", "r");
        if (f == nullptr) continue;  // unexported in between
        const int c = fgetc(f);
        fclose(f);
        if (c != '0' && c != '1') return 96;
    }
    return 0;
}

TEST_F(SimProcessesTest, LineAppearsAndGoesWithBothItsFiles) {
    g_line_45_dir = root + "/fs/sys/class/gpio/gpio45";
    start();
    const std::vector<int> statuses = together(3, export_and_look);
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
}

// ---- a kill at any system call ---------------------------------------------------

// Return: 0 after line 45 took `word` as its direction, 99 when the write failed.
int write_direction_45(const char *word) {
    FILE *f = fopen("/sys/class/gpio/gpio45/direction", "w");
    if (f == nullptr) return 99;
    (void)fputs(word, f);
    return fclose(f) == 0 ? 0 : 99;
}

// How one run under the tracer ended.
enum class Ended { Killed, Exited, NoTracer };

// Runs write_direction_45(`word`) in a child, killed at the entry of its
// `k`-th system call after the tracer takes hold, as a kill -9 could land
// at any instant of the write. Return: how the child ended.
Ended write_killed_at(const char *word, int k) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(98);
        raise(SIGSTOP);
        _exit(write_direction_45(word));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) return Ended::NoTracer;
    (void)ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int entries = 0;
    bool entering = true;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) return Ended::Exited;
        if (!WIFSTOPPED(wstatus) || WSTOPSIG(wstatus) != (SIGTRAP | 0x80)) continue;
        if (entering && ++entries == k) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return Ended::Killed;
        }
        entering = !entering;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return Ended::Exited;
}

// The kernel takes "high" and "low" as a direction and a level at once: a
// writer killed at any of its system calls leaves the line as it was or as
// asked, never an output at a level nobody asked for.
TEST_F(SimProcessesTest, DirectionWithItsLevelTakesEffectInOneStep) {
    struct Case {
        const char *word;
        const char *level;  // the level the word drives
    };
    for (const Case &c : {Case{"high\n", "1\n"}, Case{"low\n", "0\n"}}) {
        SCOPED_TRACE(c.word);
        int killed = 0;
        for (int k = 1; k < 400; ++k) {
            SCOPED_TRACE("killed at system call " + std::to_string(k));
            put("fs/sys/class/gpio/gpio45/direction", "in\n");
            // An input that reads the other level, so that either half of the
            // write alone would show.
            put("fs/sys/class/gpio/gpio45/value", std::string(c.level) == "1\n" ? "0\n" : "1\n");
            put("gpio/input45", std::string(c.level) == "1\n" ? "0" : "1");
            start();
            const Ended ended = write_killed_at(c.word, k);
            if (ended == Ended::NoTracer) GTEST_SKIP() << "no ptrace here (user-mode emulation)";
            const std::string direction = get("fs/sys/class/gpio/gpio45/direction");
            const std::string value = get("fs/sys/class/gpio/gpio45/value");
            const bool old_state = direction == "in\n" && value != c.level;
            const bool new_state = direction == "out\n" && value == c.level;
            EXPECT_TRUE(old_state || new_state) << "direction " << sim::escaped(direction) << ", value "
                                                << sim::escaped(value);
            if (ended == Ended::Exited) break;
            ++killed;
            if (HasFailure()) return;
        }
        EXPECT_GT(killed, 3);
    }
}

}  // namespace
