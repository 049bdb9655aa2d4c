// Runs a released program on a pseudo-terminal under the simulated appliance,
// so that it sees a real terminal on its standard input and output.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace sim {

// Path of the console link that the build puts next to gridwatch.
std::string console_bin();

// wait_exit's result for a program that a signal ended, apart from any exit status (0..255).
constexpr int killed_by(int signo) { return 256 + signo; }

// What the job-control shell does to the terminal's modes when it takes the
// terminal back (a stopped job, or take_terminal) and when it gives it to the
// job (foreground).
enum class ShellModes {
    Leave,     // never touches them, as dash does
    Line,      // its own line-mode settings both ways, as bash does
    Readline,  // a line editor's (no line mode, no echo) when it holds the terminal
};

struct PtyOptions {
    std::string cwd;                 // working directory; the sandbox root when empty
    std::vector<std::string> env;    // extra NAME=value entries
    bool echo = false;               // terminal echo of typed input; off keeps the output the program's own
    bool close_stdin = false;        // start with descriptor 0 closed (output still on the terminal)
    bool nonblocking_stdin = false;  // descriptor 0 a non-blocking open of the terminal of its own
    std::vector<int> ignored_signals;  // ignored from the start, as nohup leaves SIGHUP
    // Runs the program as a job of a small job-control shell that leads the
    // terminal's session: the program has a process group of its own, which
    // the shell moves in and out of the foreground, as an interactive shell does.
    bool job_control = false;
    // The terminal as an earlier program may leave it: without line mode, and
    // with these VMIN and VTIME (-1 leaves the default).
    bool no_line_mode = false;
    int vmin = -1;
    int vtime = -1;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 leaves it
    std::string stdout_path;         // standard output appended to this file instead of the terminal
    ShellModes shell_modes = ShellModes::Line;
};

// One program on one terminal. Output processing is off (a line feed stays a
// line feed), input is canonical as on a login terminal.
struct PtySession {
    PtySession() = default;
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;
    ~PtySession();

    // Starts a real shell (argv, run natively with a plain environment) on a
    // terminal with the line discipline's defaults, as a session leader;
    // with controlling_terminal false the terminal is not its controlling
    // terminal, as on a serial console that a shell reports "job control
    // turned off" on.
    bool start_shell(const std::vector<std::string> &argv, bool controlling_terminal);
    // Starts program with args under the simulation rooted at root; the trace is emptied first.
    bool start(const std::string &root, const std::string &program, const std::vector<std::string> &args,
               const PtyOptions &opt = {});
    // Types bytes at the terminal.
    bool send(const std::string &bytes);
    // Waits until text appears in the output after the previous match; fails the test on timeout.
    bool expect(const std::string &text, double timeout_s = 20);
    // Waits for the program to end; its exit status, killed_by(signal), or -1 after a timeout (then killed).
    int wait_exit(double timeout_s = 20);
    // Reads what the program wrote so far, until it has been quiet for quiet_s
    // or limit_s has passed (a cycle's rows under the fake clock never pause),
    // and moves the match position past it: later expects see only newer output.
    void drain(double quiet_s = 0.2, double limit_s = 10);
    // Closes the terminal's master side, as a dropped session or line does.
    void hang_up();
    // Job control only: waits until the job has stopped (and the shell took the
    // terminal); the signal that stopped it in *signo when given.
    bool wait_stopped(double timeout_s = 20, int *signo = nullptr);
    // Job control only: the shell takes the terminal; a running job goes on in the background.
    bool take_terminal();
    // Job control only: the shell gives the terminal to the job and continues it, as fg does.
    bool foreground();
    // Job control only: the shell gives the terminal to a running job without
    // a continue, as bash's fg does for a job that bg already continued.
    bool foreground_without_continue();
    // Job control only: the shell reads what waits on the terminal for it
    // (a line typed at its prompt); the number of bytes it got, or -1.
    int shell_reads();
    // The terminal's modes as the program set them, also after it ended.
    termios modes();

    std::string out;                 // everything the program wrote to the terminal
    size_t seen = 0;                 // end of the last expect match in out
    int master = -1;
    pid_t pid = -1;                  // the program, or under job control the shell
    pid_t job = -1;                  // job control: the program, leader of its process group

private:
    bool pump(double timeout_s);
    bool record(char want, int *value, double timeout_s);
    bool command(char what);
    int control = -1;                // job control: commands to the shell
    int reports = -1;                // job control: what the shell saw
    int job_status = -1;             // the job's wait status once the shell reported it
};

}  // namespace sim
