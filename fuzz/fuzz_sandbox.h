// Shared by the fuzz targets: one sandbox of the simulated appliance per
// fuzzing process, the simulation restarted on it for every input, and the
// checks that end a run with a finding.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/simappliance.h"
#include "tests/harness/sim_harness.h"

namespace fuzz {

// A broken promise of the product: the input that led here is the finding.
#define FUZZ_CHECK(cond, ...)                                                        \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         #cond);                                                     \
            std::fprintf(stderr, __VA_ARGS__);                                       \
            std::fputc('\n', stderr);                                                \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// The sandbox root, made on first use and removed when the process exits.
// Its trace is a directory, which the simulation can't open, so it writes
// no trace: nothing reads it, and millions of runs would fill a disk.
inline std::string &sandbox_root() {
    static std::string root;
    return root;
}
inline const std::string &sandbox() {
    std::string &root = sandbox_root();
    if (root.empty()) {
        // Every input rewrites sandbox files: keep them in memory when possible.
        if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0) {
            setenv("TMPDIR", "/dev/shm", 1);
        }
        root = sim::make_sandbox();
        if (root.empty() || mkdir((root + "/trace").c_str(), 0755) != 0 ||
            setenv("SIM_ROOT", root.c_str(), 1) != 0) {
            std::perror("fuzz sandbox");
            std::abort();
        }
        std::atexit([] { sim::remove_sandbox(sandbox_root()); });
    }
    return root;
}

// For LLVMFuzzerInitialize, which libFuzzer calls before it reads its flags.
// The simulation's sleep returns at once, and libFuzzer's memory watcher
// sleeps a second between looks: it would spin on a core. It is turned off
// ahead of the command line's own flags, which may turn it back on.
inline void init(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char no_rss_watch[] = "-rss_limit_mb=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), no_rss_watch);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    (void)sandbox();
}

// Starts the simulation afresh on the sandbox as its files now stand.
inline void restart_sim() {
    (void)sandbox();
    simappliance_reset();
}

inline void put(const std::string &rel, const std::string &content) {
    sim::write_file(sandbox(), rel, content);
}
inline void remove(const std::string &rel) { sim::remove_path(sandbox(), rel); }

// Sanitizer reports keep a descriptor of their own, so that one raised while
// a target has standard error pointed elsewhere still reaches the fuzzer's log.
inline void keep_sanitizer_reports_on_stderr() {
    static const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 100);
    if (fd >= 0) {
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    }
}

// Return: the content of the open file `fd` from `offset` on. A signal
// (the fuzzer being stopped) does not cut it short.
inline std::string read_from(int fd, size_t offset) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// Runs `call` with descriptor `fd` pointed at a fresh file, and gives back
// what was written there; stdio's buffers are flushed on both sides.
template <typename Call>
std::string capture(int fd, Call call) {
    (void)std::fflush(nullptr);
    const std::string path = sandbox() + "/captured" + std::to_string(fd);
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    FUZZ_CHECK(file >= 0 && saved >= 0, "capture set-up failed");
    dup2(file, fd);
    call();
    (void)std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out = read_from(file, 0);
    close(file);
    return out;
}

}  // namespace fuzz
