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

struct PtyOptions {
    std::string cwd;                 // working directory; the sandbox root when empty
    std::vector<std::string> env;    // extra NAME=value entries
    bool echo = false;               // terminal echo of typed input; off keeps the output the program's own
    bool close_stdin = false;        // start with descriptor 0 closed (output still on the terminal)
    bool nonblocking_stdin = false;  // descriptor 0 a non-blocking open of the terminal of its own
    std::vector<int> ignored_signals;  // ignored from the start, as nohup leaves SIGHUP
};

// One program on one terminal. Output processing is off (a line feed stays a
// line feed), input is canonical as on a login terminal.
struct PtySession {
    PtySession() = default;
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;
    ~PtySession();

    // Starts program with args under the simulation rooted at root; the trace is emptied first.
    bool start(const std::string &root, const std::string &program, const std::vector<std::string> &args,
               const PtyOptions &opt = {});
    // Types bytes at the terminal.
    bool send(const std::string &bytes);
    // Waits until text appears in the output after the previous match; fails the test on timeout.
    bool expect(const std::string &text, double timeout_s = 20);
    // Waits for the program to end; its exit status, or 128+signal, or -1 after a timeout (then killed).
    int wait_exit(double timeout_s = 20);
    // The terminal's modes as the program set them, also after it ended.
    termios modes();

    std::string out;                 // everything the program wrote to the terminal
    size_t seen = 0;                 // end of the last expect match in out
    int master = -1;
    pid_t pid = -1;

private:
    bool pump(double timeout_s);
};

}  // namespace sim
