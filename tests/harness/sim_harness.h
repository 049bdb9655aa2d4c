// Runs the released programs against the simulated appliance and captures
// what they did: stdout, stderr, exit status and the simulation's trace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Paths of the programs under test and of the preload library.
const char *gridwatch_bin();
const char *ventctl_bin();
const char *ventstat_bin();
const char *preload_lib();

struct RunOptions {
    std::string cwd;                 // working directory; the sandbox root when empty
    std::string input;               // bytes fed to stdin (stdin is /dev/null when empty)
    std::string argv0;               // argv[0]; the program path when empty
    std::vector<std::string> env;    // extra NAME=value entries
    bool merge_stderr = false;       // stderr into the same pipe as stdout, as with 2>&1
    std::vector<int> closed;         // standard descriptors closed when the program starts
    bool stdout_full = false;        // stdout on /dev/full: every write to it fails (ENOSPC)
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;                 // exit status, or 128+signal when killed
    std::string trace;               // the sandbox's trace file after the run
};

// A fresh sandbox: fs/dev/usb, fs/var/lock, fs/run, fs/sys/class/gpio/export,
// fs/proc/sysboard, all empty. Removed again by remove_sandbox.
std::string make_sandbox();
void remove_sandbox(const std::string &root);

// Files relative to the sandbox root ("fs/var/lock/pwrd.lock", "faults", ...).
void write_file(const std::string &root, const std::string &rel, const std::string &content);
std::string read_file(const std::string &root, const std::string &rel);
bool exists(const std::string &root, const std::string &rel);
// Every regular file under the sandbox's fs/ (the appliance's files), by
// its path below fs/, with its bytes.
std::map<std::string, std::string> fs_files(const std::string &root);
void remove_path(const std::string &root, const std::string &rel);  // file or tree

// How a program is started under the simulation: the executable, its argv
// (the emulator's words first in cross builds) and its environment.
struct Launch {
    std::string exe;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};
Launch launch_for(const std::string &root, const std::string &program, const std::string &argv0,
                  const std::vector<std::string> &args, const std::vector<std::string> &extra_env);
// NULL-terminated pointers into `strings`, for execve.
std::vector<char *> c_strings(std::vector<std::string> &strings);
// In a forked child before execve: every signal back to its default action
// and none blocked, so that no test's own settings (the harness ignores
// SIGPIPE while it feeds input) reach the program under test.
void default_signals();

// Runs `program` with `args` under the simulation rooted at `root`. The
// trace file is emptied before the run.
RunResult run(const std::string &root, const std::string &program,
              const std::vector<std::string> &args, const RunOptions &opt = {});

// Trace lines that begin with `prefix`, in order.
std::vector<std::string> trace_lines(const std::string &trace, const std::string &prefix = "");

// A hiddev node description for the simulated UPS (see sim/README.md).
std::string ups_node(const std::string &extra_lines = "", unsigned vendor = 0x0590);

// A 47-byte status reply with `status_char` at position 38, CR last.
std::string q1_reply(char status_char);

// C-escapes a byte string, for readable failure messages.
std::string escaped(const std::string &bytes);

// What a run did and left behind on the appliance.
struct Outcome {
    RunResult run;
    std::map<std::string, std::string> files;  // fs_files after the run
};

// Fixture: one fresh sandbox per test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { root = make_sandbox(); }
    void TearDown() override { remove_sandbox(root); }

    void put(const std::string &rel, const std::string &content) { write_file(root, rel, content); }
    std::string get(const std::string &rel) { return read_file(root, rel); }
    RunResult run_tool(const std::string &program, const std::vector<std::string> &args,
                       const RunOptions &opt = {}) {
        return run(root, program, args, opt);
    }
    // Starts over on a new, empty sandbox.
    void fresh_sandbox() {
        remove_sandbox(root);
        root = make_sandbox();
    }
    // Runs `program` on a new sandbox that `prepare` sets up.
    Outcome run_fresh(const std::function<void()> &prepare, const std::string &program,
                      const std::vector<std::string> &args, const RunOptions &opt = {});
    // Runs `program` with descriptors 0 to 2 open, then once for each set of
    // them closed, each time on a new sandbox that `prepare` sets up: every
    // run with some closed must do what the first did (expect_as_with_all_open).
    void expect_closed_descriptors_change_nothing(const std::function<void()> &prepare,
                                                  const std::string &program,
                                                  const std::vector<std::string> &args);
    // Runs `program` with stdout captured, then with stdout on /dev/full: the
    // second run ends with `status`, writes the same stderr, trace and files.
    void expect_stdout_full_ends_with(int status, const std::function<void()> &prepare,
                                      const std::string &program, const std::vector<std::string> &args);

    std::string root;
};

}  // namespace sim
