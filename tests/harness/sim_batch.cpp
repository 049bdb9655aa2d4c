#include "tests/harness/sim_batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::string out_file(size_t i) { return "batch/" + std::to_string(i) + ".out"; }
std::string err_file(size_t i) { return "batch/" + std::to_string(i) + ".err"; }

double seconds_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Batch start_batch(const std::string &root, const std::vector<BatchRun> &runs) {
    Batch b;
    b.root = root;
    b.runs = runs;
    write_file(root, "trace", "");
    remove_path(root, "batch");
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return b;
    }
    b.gate = gate[1];
    for (size_t i = 0; i < runs.size(); ++i) {
        write_file(root, out_file(i), "");
        write_file(root, err_file(i), "");
        const std::string out = root + "/" + out_file(i);
        const std::string err = root + "/" + err_file(i);
        Launch launch = launch_for(root, runs[i].program, "", runs[i].args, {});
        std::vector<char *> argv = c_strings(launch.argv), envp = c_strings(launch.env);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int o = open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            const int e = open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
            if (chdir(root.c_str()) != 0) _exit(126);
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            default_signals();
            execve(launch.exe.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            break;
        }
        b.pids.push_back(pid);
    }
    close(gate[0]);
    return b;
}

void release(Batch &b) {
    if (b.gate >= 0) {
        close(b.gate);
        b.gate = -1;
    }
}

bool running(const Batch &b, size_t i) {
    siginfo_t info{};
    // WNOWAIT: look without reaping, so that finish still collects the status.
    if (waitid(P_PID, static_cast<id_t>(b.pids[i]), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

std::vector<RunResult> finish(Batch &b, double timeout_s) {
    release(b);
    std::vector<RunResult> results(b.pids.size());
    const double deadline = seconds_now() + timeout_s;
    for (size_t i = 0; i < b.pids.size(); ++i) {
        int wstatus = 0;
        pid_t got = 0;
        while ((got = waitpid(b.pids[i], &wstatus, WNOHANG)) == 0 && seconds_now() < deadline) {
            usleep(2000);
        }
        if (got == 0) {
            kill(b.pids[i], SIGKILL);
            waitpid(b.pids[i], &wstatus, 0);
            ADD_FAILURE() << b.runs[i].program << " did not finish within " << timeout_s << " s";
        }
        results[i].status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        results[i].out = read_file(b.root, out_file(i));
        results[i].err = read_file(b.root, err_file(i));
    }
    const std::string trace = read_file(b.root, "trace");
    for (RunResult &r : results) r.trace = trace;
    return results;
}

}  // namespace sim
