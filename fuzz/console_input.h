// Shared by the console's fuzz targets: the input on standard input, what
// is left of it, and the entries the console adds to its command log.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_sandbox.h"

namespace fuzz {

// A pipe's capacity is at least this: the whole input is written before the reader runs.
constexpr size_t kMaxStdin = 32768;

// Standard input becomes a pipe that holds `data` (at most kMaxStdin bytes)
// and then ends. Return: the bytes it holds.
inline std::string feed_stdin(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), std::min(size, kMaxStdin));
    int ends[2];
    FUZZ_CHECK(pipe(ends) == 0, "pipe");
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(ends[1], input.data() + done, input.size() - done);
        FUZZ_CHECK(n > 0, "writing the input");
        done += static_cast<size_t>(n);
    }
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    return input;
}

// Return: the bytes still waiting on standard input.
inline size_t stdin_waiting() {
    int waiting = 0;
    FUZZ_CHECK(ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting >= 0, "FIONREAD");
    return static_cast<size_t>(waiting);
}

// Standard output goes to /dev/null.
inline void silence_stdout() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null >= 0, "/dev/null");
    dup2(null, STDOUT_FILENO);
    close(null);
}

// LLVMFuzzerInitialize of a console target: the prompts and messages on
// standard output are not looked at.
inline void init_console_target(int *argc, char ***argv) {
    init(argc, argv);
    keep_sanitizer_reports_on_stderr();
    silence_stdout();
}

// While one lives, the working directory is the sandbox, where the console
// keeps its command log; the fuzzer's own relative paths need the old one.
class InSandboxDir {
public:
    InSandboxDir() : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        FUZZ_CHECK(home_ >= 0 && chdir(sandbox().c_str()) == 0, "entering the sandbox");
    }
    ~InSandboxDir() {
        (void)fchdir(home_);
        close(home_);
    }
    InSandboxDir(const InSandboxDir &) = delete;
    InSandboxDir &operator=(const InSandboxDir &) = delete;

private:
    int home_;
};

// The command log in the working directory, from empty.
class ConsoleLog {
public:
    ConsoleLog() { std::remove(kPath); }
    // Return: what was appended since the last call.
    std::string new_entries() {
        const int fd = open(kPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        const std::string out = read_from(fd, seen_);
        close(fd);
        seen_ += out.size();
        return out;
    }

private:
    static constexpr const char *kPath = "CmdLogFile";
    size_t seen_ = 0;
};

// Return: true when `entry` is one log entry: a line feed, the time's line,
// then `body` and a line feed.
inline bool is_log_entry(const std::string &entry, const std::string &body) {
    if (entry.size() < 2 || entry[0] != '\n') return false;
    const size_t time_end = entry.find('\n', 1);
    return time_end != std::string::npos && entry.compare(time_end + 1, std::string::npos, body + "\n") == 0;
}

// Return: the body of the first entry in `log`, or "" when there is none.
inline std::string first_entry_body(const std::string &log) {
    if (log.size() < 2 || log[0] != '\n') return "";
    const size_t time_end = log.find('\n', 1);
    if (time_end == std::string::npos) return "";
    const size_t body_end = log.find('\n', time_end + 1);
    return log.substr(time_end + 1, body_end == std::string::npos ? std::string::npos : body_end - time_end - 1);
}

}  // namespace fuzz
