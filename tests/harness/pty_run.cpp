#include "tests/harness/pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/harness/sim_harness.h"

namespace sim {

namespace {

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string console_bin() {
    return (std::filesystem::path(gridwatch_bin()).parent_path() / "gridwatch-console").string();
}

PtySession::~PtySession() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
}

bool PtySession::start(const std::string &root, const std::string &program, const std::vector<std::string> &args,
                       const PtyOptions &opt) {
    write_file(root, "trace", "");
    Launch launch = launch_for(root, program, "", args, opt.env);
    std::vector<char *> argv = c_strings(launch.argv), envp = c_strings(launch.env);
    std::string cwd = opt.cwd.empty() ? root : opt.cwd;

    // Start from the line discipline's defaults: canonical input, signals, CR to LF.
    termios modes{};
    int probe_master = -1, probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return false;
    }
    tcgetattr(probe_slave, &modes);
    close(probe_master);
    close(probe_slave);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (!opt.echo) modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;

    out.clear();
    seen = 0;
    pid = forkpty(&master, nullptr, &modes, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (opt.close_stdin) close(0);
        for (int signo : opt.ignored_signals) signal(signo, SIG_IGN);
        if (opt.nonblocking_stdin) {
            // A separate open, so that only standard input is non-blocking.
            const char *name = ttyname(1);
            const int fd = name ? open(name, O_RDWR | O_NONBLOCK) : -1;
            if (fd < 0 || dup2(fd, 0) != 0) _exit(125);
            close(fd);
        }
        execve(launch.exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return true;
}

bool PtySession::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(master, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "write to the terminal: " << strerror(errno);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// Return: false once the program's side of the terminal is gone.
bool PtySession::pump(double timeout_s) {
    pollfd p{master, POLLIN, 0};
    int ms = static_cast<int>(timeout_s * 1000);
    if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0) return true;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool PtySession::expect(const std::string &text, double timeout_s) {
    const double deadline = monotonic_now() + timeout_s;
    for (;;) {
        size_t at = out.find(text, seen);
        if (at != std::string::npos) {
            seen = at + text.size();
            return true;
        }
        double left = deadline - monotonic_now();
        if (left <= 0 || !pump(left > 0.2 ? 0.2 : left)) {
            if ((at = out.find(text, seen)) != std::string::npos) {
                seen = at + text.size();
                return true;
            }
            ADD_FAILURE() << "terminal never showed \"" << escaped(text) << "\"\noutput after the last match: \""
                          << escaped(out.substr(seen, 4000)) << "\"";
            return false;
        }
    }
}

termios PtySession::modes() {
    // The master answers for the terminal's side, which outlives the program.
    termios t{};
    if (tcgetattr(master, &t) != 0) ADD_FAILURE() << "tcgetattr on the terminal: " << strerror(errno);
    return t;
}

int PtySession::wait_exit(double timeout_s) {
    const double deadline = monotonic_now() + timeout_s;
    int wstatus = 0;
    for (;;) {
        // Keep draining: a program blocked on a full terminal would never end.
        bool open = pump(0.05);
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            while (open && pump(0.05)) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) break;
            }
            pid = -1;
            return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        if (monotonic_now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            ADD_FAILURE() << "program did not end within " << timeout_s << " s; last output: \""
                          << escaped(out.size() > 2000 ? out.substr(out.size() - 2000) : out) << "\"";
            return -1;
        }
    }
}

}  // namespace sim
