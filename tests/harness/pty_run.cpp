/*
 * Runs a program on a pseudo-terminal and drives it from a test. start forks it with forkpty onto
 * a fresh terminal, whose modes come from a probe terminal's defaults adjusted by PtyOptions.
 * start_shell instead runs a native shell as a session leader. send types input, while expect,
 * drain and wait_exit all read through pump, which appends everything from the master to out, and
 * expect moves seen past each match. With job_control the forked child becomes a small shell that
 * runs the program as a job in its own process group. The session then sends it one-byte commands
 * on control and reads fixed-size ShellReport records on reports through record, and every command
 * ends with an 'A'.
 */
#include "tests/harness/pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/harness/sim_harness.h"

namespace sim {

namespace {

// Seconds on the monotonic clock as a double, so the deadlines in expect, wait_exit, record and
// drain do not move if the wall clock is changed.
double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One report of the job-control shell on its pipe.
struct ShellReport {
    int kind;   // 'P' job started (value: its pid), 'S' job stopped, 'A' command done, 'E' job ended (wait status),
                // 'I' input the shell read (value: bytes)
    int value;
};

// The whole record goes out in one write, so record can read exactly sizeof(ShellReport) bytes per
// report. A failed write is ignored.
void report(int fd, char kind, int value) {
    ShellReport r{kind, value};
    ssize_t w = write(fd, &r, sizeof r);
    (void)w;
}

// Descriptor 0 is the terminal in the shell's process, since forkpty made the slave its standard
// input.
void apply_modes(const termios &t) { tcsetattr(0, TCSANOW, &t); }

// The job-control shell: runs in the forked child that leads the terminal's
// session, starts the program as a job in a process group of its own, and
// moves the terminal between itself and the job. Never returns.
[[noreturn]] void run_shell(int control, int reports, const PtyOptions &opt, const std::function<void()> &exec_job) {
    // A shell never stops or dies from its own terminal's job-control signals.
    for (int signo : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) signal(signo, SIG_IGN);
    // line keeps the modes the terminal had when the shell started, that is, as start set them.
    // editor is a copy without line mode and echo that returns each byte as it comes.
    termios line{};
    tcgetattr(0, &line);
    termios editor = line;
    editor.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    editor.c_cc[VMIN] = 1;
    editor.c_cc[VTIME] = 0;
    // Makes the shell's own group the foreground group, then sets modes by shell_modes. With Leave
    // it sets none.
    auto take = [&] {
        tcsetpgrp(0, getpgrp());
        if (opt.shell_modes == ShellModes::Line) apply_modes(line);
        if (opt.shell_modes == ShellModes::Readline) apply_modes(editor);
    };

    const pid_t job = fork();
    if (job == 0) {
        close(control);
        close(reports);
        // Ignored signals stay ignored across fork and exec, so the job restores the defaults.
        // Otherwise it could never be stopped by SIGTSTP or ended by SIGINT.
        for (int signo : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) signal(signo, SIG_DFL);
        // The group is set in both the job and the shell (see below), so it exists before
        // tcsetpgrp whichever of them runs first.
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);  // a background group may not take the terminal otherwise
        tcsetpgrp(0, getpgrp());
        signal(SIGTTOU, SIG_DFL);
        exec_job();
        _exit(127);
    }
    setpgid(job, job);
    // The terminal goes to the job before 'P' is reported, and start waits for that 'P' before it
    // returns.
    tcsetpgrp(0, job);
    report(reports, 'P', job);
    for (;;) {
        // The 10 ms poll lets the job's state be checked between commands even when none come.
        pollfd p{control, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char what = 0;
            // An end of file on control, after the session closed its end, or a read error ends
            // the shell.
            if (read(control, &what, 1) != 1) _exit(0);
            if (what == 'T') {
                take();
            } else if (what == 'F' || what == 'G') {
                // F and G both restore the line modes first (unless Leave) and hand the terminal
                // over. Only F sends SIGCONT, to the job's whole group through the negative pid.
                if (opt.shell_modes != ShellModes::Leave) apply_modes(line);
                tcsetpgrp(0, job);
                if (what == 'F') kill(-job, SIGCONT);
            } else if (what == 'I') {
                // Reads only what FIONREAD says is waiting, at most 4096 bytes, so the shell never
                // blocks. The report is 0 when nothing waits and -1 on a read error.
                int waiting = 0;
                char got[4096];
                ssize_t n = 0;
                if (ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0) {
                    n = read(0, got, sizeof got < static_cast<size_t>(waiting) ? sizeof got : static_cast<size_t>(waiting));
                }
                report(reports, 'I', n < 0 ? -1 : static_cast<int>(n));
            }
            // Every command byte, known or not, is answered with 'A', which command and
            // shell_reads wait for.
            report(reports, 'A', 0);
        }
        int wstatus = 0;
        // WUNTRACED makes stops visible: a stop takes the terminal back before 'S' carries the
        // signal. An exit or death sends the raw wait status in 'E', and then the shell leaves.
        if (waitpid(job, &wstatus, WNOHANG | WUNTRACED) == job) {
            if (WIFSTOPPED(wstatus)) {
                take();
                report(reports, 'S', WSTOPSIG(wstatus));
            } else {
                report(reports, 'E', wstatus);
                _exit(0);
            }
        }
    }
}

// A normal exit gives 0..255 and a death by signal gives killed_by(signo). For example, SIGKILL
// (9) gives 265.
int exit_code(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : killed_by(WTERMSIG(wstatus)); }

}  // namespace

std::string console_bin() {
    // The path is gridwatch-console in the same directory as gridwatch_bin().
    return (std::filesystem::path(gridwatch_bin()).parent_path() / "gridwatch-console").string();
}

// The job is killed but not reaped here, because it is the shell's child, not this process's.
PtySession::~PtySession() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (job > 0) kill(job, SIGKILL);
    if (master >= 0) close(master);
    if (control >= 0) close(control);
    if (reports >= 0) close(reports);
}

bool PtySession::start(const std::string &root, const std::string &program, const std::vector<std::string> &args,
                       const PtyOptions &opt) {
    write_file(root, "trace", "");
    Launch launch = launch_for(root, program, "", args, opt.env);
    std::vector<char *> argv = c_strings(launch.argv), envp = c_strings(launch.env);
    std::string cwd = opt.cwd.empty() ? root : opt.cwd;

    // Start from the line discipline's defaults: canonical input, signals, CR to LF.
    termios modes{};
    // A throwaway terminal supplies the line discipline's default modes, which are then adjusted
    // and passed to forkpty.
    int probe_master = -1, probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return false;
    }
    tcgetattr(probe_slave, &modes);
    close(probe_master);
    close(probe_slave);
    // With OPOST off, a line feed reaches out as "\n" rather than "\r\n".
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (!opt.echo) modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    if (opt.no_line_mode) modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    if (opt.vmin >= 0) modes.c_cc[VMIN] = static_cast<cc_t>(opt.vmin);
    if (opt.vtime >= 0) modes.c_cc[VTIME] = static_cast<cc_t>(opt.vtime);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;

    // Clearing out and seen makes a reused session match only new output.
    out.clear();
    seen = 0;
    int control_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
    if (opt.job_control && (pipe(control_pipe) != 0 || pipe(report_pipe) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
    }
    // The child becomes a session leader with the slave as its controlling terminal and as
    // descriptors 0 to 2.
    pid = forkpty(&master, nullptr, &modes, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return false;
    }
    // Runs only in a child. Each setup step has its own exit code (126 chdir, 123 stdout file, 124
    // file size limit, 125 non-blocking input, 127 exec), so wait_exit shows which step failed.
    auto exec_program = [&] {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (opt.close_stdin) close(0);
        if (!opt.stdout_path.empty()) {
            const int fd = open(opt.stdout_path.c_str(), O_WRONLY | O_APPEND);
            if (fd < 0 || dup2(fd, 1) != 1) _exit(123);
            close(fd);
        }
        if (opt.file_size_limit >= 0) {
            // Soft and hard limits are both set, so the program cannot raise the limit again.
            const rlimit limit{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
        }
        // Defaults come first, then the listed signals are ignored, and SIG_IGN survives execve.
        default_signals();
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
    };
    if (pid == 0) {
        // run_shell never returns, so under job control exec_program runs in the shell's job, not
        // here.
        if (opt.job_control) {
            close(control_pipe[1]);
            close(report_pipe[0]);
            run_shell(control_pipe[0], report_pipe[1], opt, exec_program);
        }
        exec_program();
    }
    // Close-on-exec keeps the master, and below the pipe ends, out of any program the test starts
    // later.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    if (opt.job_control) {
        close(control_pipe[0]);
        close(report_pipe[1]);
        // The session keeps only control's write end and reports' read end. Closing the others
        // lets the shell see end of file once the session closes control.
        control = control_pipe[1];
        reports = report_pipe[0];
        fcntl(control, F_SETFD, FD_CLOEXEC);
        fcntl(reports, F_SETFD, FD_CLOEXEC);
        int started = -1;
        // job stays -1 unless the shell's 'P' with the job's pid arrives within 20 s.
        if (!record('P', &started, 20)) return false;
        job = started;
    }
    return true;
}

bool PtySession::start_shell(const std::vector<std::string> &argv, bool controlling_terminal) {
    out.clear();
    seen = 0;
    // The terminal is opened before the fork, so master is already set if fork fails.
    int slave = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return false;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "PS1=$ ", "TERM=dumb",
                                    "HOME=/", "ENV="};
    std::vector<char *> cargs = c_strings(args), cenv = c_strings(env);
    pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        // setsid makes the shell a session leader. TIOCSCTTY then makes the slave its controlling
        // terminal only when asked, and without it the shell has none.
        setsid();
        if (controlling_terminal && ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        if (slave > 2) close(slave);
        close(master);
        default_signals();
        // execve does no PATH search, so argv[0] must be a path to the shell.
        execve(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    // Only the child holds the slave, so the master reads an end once the child's side is all
    // closed, which pump reports as gone.
    close(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return true;
}

bool PtySession::send(const std::string &bytes) {
    size_t done = 0;
    // Loops until every byte is written, retrying on EINTR. A failed or zero-byte write fails the
    // test.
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
    // After hang_up, pump only sleeps out the timeout and reports the terminal gone.
    if (master < 0) {
        usleep(static_cast<useconds_t>(timeout_s * 1e6));
        return false;
    }
    pollfd p{master, POLLIN, 0};
    int ms = static_cast<int>(timeout_s * 1000);
    // A timeout or poll error counts as still open with nothing read, and a negative timeout polls
    // without waiting.
    if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0) return true;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return true;
    }
    // A read of 0, or an error other than EINTR or EAGAIN (on Linux an EIO once the slave is
    // closed), means the program's side is gone.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Searches out from seen, pumping in slices of at most 0.2 s. For example, with out "ok\n$ ", seen
// 0 and text "$ ", the match at 3 sets seen to 5. At the deadline, or once the terminal is gone,
// one last search covers the final pump before the test fails.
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
            // After the reap, reading continues only while data keeps coming, so output written
            // just before the end is not lost.
            while (open && pump(0.05)) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) break;
            }
            pid = -1;
            // Under job control pid is the shell, so the result is the job's status from its 'E'.
            // record may already have kept that status, and otherwise it is read now.
            if (job > 0) {
                // The shell reports the job's end before it leaves.
                int status = -1;
                if (job_status == -1 && !record('E', &status, 5)) return -1;
                job = -1;
                return exit_code(job_status);
            }
            return exit_code(wstatus);
        }
        // On timeout the job and program are both killed, and only the program is reaped, since
        // the job is the shell's child.
        if (monotonic_now() > deadline) {
            if (job > 0) kill(job, SIGKILL);
            job = -1;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            ADD_FAILURE() << "program did not end within " << timeout_s << " s; last output: \""
                          << escaped(out.size() > 2000 ? out.substr(out.size() - 2000) : out) << "\"";
            return -1;
        }
    }
}

void PtySession::drain(double quiet_s, double limit_s) {
    const double deadline = monotonic_now() + limit_s;
    for (;;) {
        const size_t before = out.size();
        // The loop stops when the terminal is gone, when a quiet_s slice brings nothing, or when
        // limit_s has passed.
        if (!pump(quiet_s) || out.size() == before || monotonic_now() > deadline) break;
    }
    seen = out.size();
}

void PtySession::hang_up() {
    // Setting master to -1 makes pump stop reading and keeps the destructor from closing it again.
    if (master >= 0) close(master);
    master = -1;
}

// Return: true once the shell reported `want` (its value in *value); an
// 'E' seen on the way is kept for wait_exit.
bool PtySession::record(char want, int *value, double timeout_s) {
    const double deadline = monotonic_now() + timeout_s;
    // Reports are polled in 20 ms slices, and the terminal is pumped between them. A short read
    // ends the wait, and so does an unwanted 'E', since the shell leaves after sending it. Other
    // unwanted kinds are dropped.
    while (monotonic_now() < deadline) {
        pollfd p{reports, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ShellReport r{};
            if (read(reports, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
            if (r.kind == 'E') job_status = r.value;
            if (r.kind == want) {
                *value = r.value;
                return true;
            }
            if (r.kind == 'E') break;
            continue;
        }
        pump(0.02);  // a program blocked on a full terminal would never get anywhere
    }
    ADD_FAILURE() << "the job-control shell never reported '" << want << "'; output after the last match: \""
                  << escaped(out.substr(seen, 2000)) << "\"";
    return false;
}

bool PtySession::command(char what) {
    // Fails at once when there is no shell, otherwise waits up to 20 s for the command's 'A'.
    if (control < 0 || write(control, &what, 1) != 1) {
        ADD_FAILURE() << "no job-control shell to tell '" << what << "'";
        return false;
    }
    int ignored = 0;
    return record('A', &ignored, 20);
}

bool PtySession::wait_stopped(double timeout_s, int *signo) {
    int stopped_by = 0;
    const bool stopped = record('S', &stopped_by, timeout_s);
    // *signo gets 0 when no stop was reported.
    if (signo != nullptr) *signo = stopped_by;
    return stopped;
}

bool PtySession::take_terminal() { return command('T'); }

bool PtySession::foreground() { return command('F'); }

bool PtySession::foreground_without_continue() { return command('G'); }

int PtySession::shell_reads() {
    if (control < 0 || write(control, "I", 1) != 1) {
        ADD_FAILURE() << "no job-control shell to ask for its input";
        return -1;
    }
    int got = -1, ignored = 0;
    // The shell sends its 'I' before the 'A' that ends every command, so they are read in that
    // order.
    if (!record('I', &got, 20) || !record('A', &ignored, 20)) return -1;
    return got;
}

}  // namespace sim
