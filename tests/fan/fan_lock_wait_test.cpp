// The fan lock around a run's own edges: output that blocks never holds it,
// the caller's alarm and signal settings neither end nor shorten its wait,
// and nothing that other users can reach takes part in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/fan/fan_fixture.h"

namespace fan_test {
namespace {

constexpr const char *kLockClosed = "close /run/fangpio.lock";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a run is started here, beyond what sim::run offers: standard output or
// error on a given descriptor, an alarm pending and SIGALRM blocked, as a
// parent may leave them across exec.
struct Start {
    int out_fd = -1;        // /dev/null when -1
    int err_fd = -1;
    unsigned alarm_s = 0;
    bool block_alarm = false;
    bool ignore_alarm = false;
};

// A pipe whose buffer is full and that nobody reads: a write to it blocks.
struct FullPipe {
    int read_fd = -1;
    int write_fd = -1;
    size_t filler = 0;      // bytes put in before the run
};

FullPipe full_pipe() {
    FullPipe p;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return p;
    }
    p.read_fd = fds[0];
    p.write_fd = fds[1];
    (void)fcntl(p.write_fd, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '.');
    for (;;) {
        const ssize_t n = write(p.write_fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        p.filler += static_cast<size_t>(n);
    }
    // Blocking again: the descriptor the run inherits shares this flag.
    (void)fcntl(p.write_fd, F_SETFL, 0);
    return p;
}

// Reads the pipe to its end (the run's copy of the write end closes at its
// exit) and gives what the run wrote after the filler.
std::string drain(FullPipe &p) {
    close(p.write_fd);
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(p.read_fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(p.read_fd);
    return all.size() >= p.filler ? all.substr(p.filler) : "";
}

class FanLockEdgeTest : public FanTest {
protected:
    pid_t spawn(const std::string &program, const std::vector<std::string> &args, const Start &how) {
        put("trace", "");
        sim::Launch l = sim::launch_for(root, program, "", args, {});
        std::vector<char *> argv = sim::c_strings(l.argv);
        std::vector<char *> envp = sim::c_strings(l.env);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(how.out_fd >= 0 ? how.out_fd : null, 1);
            dup2(how.err_fd >= 0 ? how.err_fd : null, 2);
            if (chdir(root.c_str()) != 0) _exit(126);
            sim::default_signals();
            if (how.block_alarm) {
                sigset_t alarm_only;
                sigemptyset(&alarm_only);
                sigaddset(&alarm_only, SIGALRM);
                sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
            }
            if (how.ignore_alarm) signal(SIGALRM, SIG_IGN);
            if (how.alarm_s != 0) alarm(how.alarm_s);
            execve(l.exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Return: the run's exit status (128 + signal when a signal ended it), or
    // -1 when it was still running after `timeout_s` (it is killed then).
    static int wait_for(pid_t pid, double timeout_s) {
        const auto start = Clock::now();
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            if (seconds_since(start) > timeout_s) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Waits (a bounded time) until the trace shows the fan lock let go.
    // Return: whether it was let go.
    bool lock_released() {
        const auto start = Clock::now();
        while (seconds_since(start) < 5.0) {
            for (const std::string &l : sim::trace_lines(get("trace"))) {
                if (l == kLockClosed) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

};

// ---- output that blocks ------------------------------------------------------

// A run whose stdout or stderr blocks (a suspended terminal, a pipe that
// nobody reads) has let go of the lock before it writes: the next run does
// its work at once, not after the lock's wait, and the blocked run's bytes
// come out unchanged once it can write.
TEST_F(FanLockEdgeTest, BlockedOutputDoesNotHoldUpTheNextRun) {
    struct Case {
        const char *label;
        bool two_fan;
        std::string blocked_program;
        std::vector<std::string> blocked_args;
        bool on_stderr;
        const char *blocked_bytes;
        int blocked_status;
        std::vector<std::string> next_args;  // ventctl's; empty: ventstat
        const char *next_out;
    };
    const std::vector<Case> cases = {
        {"ventstat, stdout full", true, sim::ventstat_bin(), {}, false,
         "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n", 0, {"FAN_MIN", "ON"}, ""},
        {"ventstat, stderr full", true, sim::ventstat_bin(), {}, true,
         "ERROR: Invalid GPIO value -1 for FAN_INT.\n", 0, {"FAN_MIN", "ON"}, ""},
        {"ventctl usage, stderr full", true, sim::ventctl_bin(), {"FAN_MAX"}, true, kUsage, 0, {},
         "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n"},
        {"ventctl refusal, stderr full", false, sim::ventctl_bin(), {"FAN_MIN", "ON"}, true,
         "ERROR: Does not support FAN_MIN for KRV-PX.\n", 255, {"FAN_MAX", "OFF"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_sandbox();
        if (c.two_fan) {
            two_fan_board();
            two_fan_lines("1", "1", "0");
            if (c.on_stderr && c.blocked_program == sim::ventstat_bin()) put("fs" + gpio_dir(42) + "/value", "x\n");
        } else {
            single_fan_board();
            single_fan_lines("1");
        }
        FullPipe pipe = full_pipe();
        Start how;
        (c.on_stderr ? how.err_fd : how.out_fd) = pipe.write_fd;
        const pid_t blocked = spawn(c.blocked_program, c.blocked_args, how);
        EXPECT_TRUE(lock_released()) << get("trace");

        const auto start = Clock::now();
        const sim::RunResult next = c.next_args.empty() ? ventstat() : ventctl(c.next_args);
        const double took = seconds_since(start);
        EXPECT_LT(took, 3.0) << "the next run waited for the lock";
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.out, c.next_out);
        EXPECT_EQ(next.err, "");
        int status = 0;
        EXPECT_EQ(waitpid(blocked, &status, WNOHANG), 0) << "the blocked run should still be writing";

        EXPECT_EQ(drain(pipe), c.blocked_bytes);
        const int ended = wait_for(blocked, 30);
        EXPECT_EQ(ended, c.blocked_status);
    }
}

// ventstat's report goes out in one write, so that the reports of several
// runs on one pipe (a log that collects them) stay whole. A pipe of one page
// with less room left than the report but more than its first line shows it
// at once: a single write of the report waits whole for room, where a write
// of each line would put the first one in.
TEST_F(FanLockEdgeTest, ReportReachesAPipeInOneWrite) {
    const std::string report = "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n";
    two_fan_board();
    two_fan_lines("1", "1", "0");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const long page = sysconf(_SC_PAGESIZE);
    if (fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(page)) != page) {
        close(fds[0]);
        close(fds[1]);
        GTEST_SKIP() << "no pipe of one page here";
    }
    const size_t room = 20;  // more than "FAN_MAX: ON\n", less than the report
    ASSERT_LT(room, report.size());
    const std::string filler(static_cast<size_t>(page) - room, '.');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    Start how;
    how.out_fd = fds[1];
    const pid_t run = spawn(sim::ventstat_bin(), {}, how);
    EXPECT_TRUE(lock_released()) << get("trace");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int queued = -1;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(filler.size())) << "part of the report went out on its own";
    int status = 0;
    EXPECT_EQ(waitpid(run, &status, WNOHANG), 0) << "the run should still be waiting to write";
    FullPipe p;
    p.read_fd = fds[0];
    p.write_fd = fds[1];
    p.filler = filler.size();
    EXPECT_EQ(drain(p), report);
    EXPECT_EQ(wait_for(run, 30), 0);
}

// ---- the lock file -------------------------------------------------------------

// The old lock path, in the world-writable /var/lock, takes no part: a
// FIFO or a file that another user put there, even one held locked, does
// not slow a switch down.
TEST_F(FanLockEdgeTest, NothingAtTheOldLockPathTakesPart) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "file held by another user");
        fresh_sandbox();
        two_fan_board();
        two_fan_lines("0", "1", "1");
        const std::string old_path = root + "/fs/var/lock/fangpio.lock";
        int held = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(old_path.c_str(), 0666), 0);
        } else {
            put("fs/var/lock/fangpio.lock", "");
            ASSERT_EQ(chown(old_path.c_str(), 65534, 65534), 0);
            held = open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        const auto start = Clock::now();
        const sim::RunResult r = ventctl({"FAN_MAX", "ON"});
        EXPECT_LT(seconds_since(start), 3.0);
        if (held >= 0) close(held);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sim::trace_lines(r.trace, "open /var/lock"), Lines{});
        EXPECT_EQ(level(45), "1\n");
        EXPECT_EQ(level(46), "0\n");
    }
}

// ---- the caller's alarm and signal mask ----------------------------------------------

// The wait borrows the real-time timer that the caller's alarm() uses (an
// alarm survives exec). The caller's alarm still ends the run when it falls
// due: during the wait, or after it with what remained of it.
TEST_F(FanLockEdgeTest, CallersAlarmStillEndsTheRun) {
    struct Case {
        const char *label;
        bool lock_held;
        unsigned alarm_s;
        double earliest;
        double latest;
    };
    const std::vector<Case> cases = {
        {"alarm falls due during the wait", true, 2, 1.5, 4.5},
        {"alarm left after a wait that got the lock", false, 2, 1.5, 4.5},
        {"alarm left after a wait that ran out", true, 7, 6.5, 9.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_sandbox();
        two_fan_board();
        two_fan_lines("0", "1", "1");
        const int held = c.lock_held ? hold_lock() : -1;
        // ventstat then blocks on its report, so only the alarm ends it.
        FullPipe pipe = full_pipe();
        Start how;
        how.out_fd = pipe.write_fd;
        how.alarm_s = c.alarm_s;
        const auto start = Clock::now();
        const pid_t run = spawn(sim::ventstat_bin(), {}, how);
        const int status = wait_for(run, c.latest + 5);
        const double took = seconds_since(start);
        EXPECT_EQ(status, 128 + SIGALRM);
        EXPECT_GE(took, c.earliest);
        EXPECT_LT(took, c.latest);
        if (held >= 0) close(held);
        close(pipe.read_fd);
        close(pipe.write_fd);
    }
}

// The wait takes no timer and no signal of the caller's: an alarm that the
// caller ignores or blocks, falling due during the wait, neither ends the
// wait early nor makes it endless. The run waits its own time, switches
// once the lock is free, and touches nothing when it never is.
TEST_F(FanLockEdgeTest, CallersIgnoredOrBlockedAlarmLeavesTheWaitAlone) {
    struct Case {
        const char *label;
        bool ignore;          // else blocked
        double free_after_s;  // 0: held throughout
    };
    const std::vector<Case> cases = {
        {"ignored, held throughout", true, 0},
        {"blocked, held throughout", false, 0},
        {"ignored, due before the lock is free", true, 2.5},
        {"blocked, due before the lock is free", false, 2.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_sandbox();
        two_fan_board();
        two_fan_lines("0", "1", "1");
        const int held = hold_lock();
        Start how;
        int errs[2];
        ASSERT_EQ(pipe2(errs, O_CLOEXEC), 0);
        how.err_fd = errs[1];
        how.alarm_s = 1;
        how.ignore_alarm = c.ignore;
        how.block_alarm = !c.ignore;
        const auto start = Clock::now();
        const pid_t run = spawn(sim::ventctl_bin(), {"FAN_MAX", "ON"}, how);
        close(errs[1]);
        if (c.free_after_s > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(c.free_after_s));
            close(held);
        }
        const int status = wait_for(run, 20);
        const double took = seconds_since(start);
        if (c.free_after_s == 0) close(held);
        std::string message;
        char buf[256];
        for (ssize_t n; (n = read(errs[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
        close(errs[0]);
        if (c.free_after_s > 0) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(message, "");
            EXPECT_GE(took, c.free_after_s - 0.1);
            EXPECT_LT(took, c.free_after_s + 2.0);
            EXPECT_EQ(level(45), "1\n");
            EXPECT_EQ(level(46), "0\n");
        } else {
            EXPECT_EQ(status, 255);
            EXPECT_EQ(message, "ERROR: Fan lock /run/fangpio.lock is held by another run.\n");
            EXPECT_GE(took, 4.9);
            EXPECT_LT(took, 9.0);
            EXPECT_EQ(level(45), "0\n");
            EXPECT_EQ(level(46), "1\n");
        }
    }
}

}  // namespace
}  // namespace fan_test
