#include "tests/harness/sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace sim {

const char *gridwatch_bin() { return GRIDWATCH_BIN; }
const char *ventctl_bin() { return VENTCTL_BIN; }
const char *ventstat_bin() { return VENTSTAT_BIN; }
const char *preload_lib() { return SIM_PRELOAD; }

std::string make_sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "simroot.XXXXXX").string();
    char *dir = mkdtemp(tmpl.data());
    if (!dir) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return {};
    }
    std::string root = dir;
    for (const char *sub : {"fs/dev/usb", "fs/var/lock", "fs/run", "fs/sys/class/gpio", "fs/proc/sysboard", "gpio"})
        fs::create_directories(root + "/" + sub);
    write_file(root, "fs/sys/class/gpio/export", "");
    write_file(root, "fs/sys/class/gpio/unexport", "");
    return root;
}

void remove_sandbox(const std::string &root) {
    if (root.empty()) return;
    std::error_code ec;
    fs::remove_all(root, ec);
}

void write_file(const std::string &root, const std::string &rel, const std::string &content) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string &root, const std::string &rel) {
    std::ifstream in(fs::path(root) / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &root, const std::string &rel) {
    std::error_code ec;
    return fs::symlink_status(fs::path(root) / rel, ec).type() != fs::file_type::not_found;
}

std::map<std::string, std::string> fs_files(const std::string &root) {
    std::map<std::string, std::string> files;
    const fs::path top = fs::path(root) / "fs";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            const std::string rel = fs::relative(it->path(), top).string();
            files[rel] = read_file(root, "fs/" + rel);
        }
    }
    return files;
}

void remove_path(const std::string &root, const std::string &rel) {
    std::error_code ec;
    fs::remove_all(fs::path(root) / rel, ec);
}

namespace {

void append(std::string &to, int fd, bool &open) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) to.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Launch launch_for(const std::string &root, const std::string &program, const std::string &argv0,
                  const std::vector<std::string> &args, const std::vector<std::string> &extra_env) {
    Launch l;
    for (char **e = environ; *e; ++e) {
        if (strncmp(*e, "SIM_ROOT=", 9) && strncmp(*e, "LD_PRELOAD=", 11) && strncmp(*e, "ASAN_OPTIONS=", 13))
            l.env.emplace_back(*e);
    }
    l.env.push_back("SIM_ROOT=" + root);
    // An extra LD_PRELOAD entry names libraries loaded after the simulation's.
    std::string preload = std::string("LD_PRELOAD=") + preload_lib();
    for (const auto &e : extra_env) {
        if (e.rfind("LD_PRELOAD=", 0) == 0) preload.append(":").append(e, 11);
    }
    l.env.push_back(preload);
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = "ASAN_OPTIONS=";
    if (asan) asan_options.append(asan).append(":");
    l.env.push_back(asan_options.append("verify_asan_link_order=0"));
    for (const auto &e : extra_env) {
        if (e.rfind("LD_PRELOAD=", 0) != 0) l.env.push_back(e);
    }

    const std::string name = argv0.empty() ? program : argv0;
#ifdef TOOL_EMULATOR
    // Cross builds: the tool runs under the user-mode emulator.
    std::istringstream words(TOOL_EMULATOR);
    for (std::string w; words >> w;) l.argv.push_back(w);
#ifdef TOOL_EMULATOR_ARGV0_FLAG
    l.argv.push_back(TOOL_EMULATOR_ARGV0_FLAG);
    l.argv.push_back(name);
#endif
    l.argv.push_back(program);
    l.exe = l.argv[0];
#else
    l.argv.push_back(name);
    l.exe = program;
#endif
    for (const auto &a : args) l.argv.push_back(a);
    return l;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void default_signals() {
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

RunResult run(const std::string &root, const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opt) {
    RunResult res;
    write_file(root, "trace", "");
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return res;
    }
    Launch launch = launch_for(root, program, opt.argv0, args, opt.env);
    std::vector<char *> argv = c_strings(launch.argv), envp = c_strings(launch.env);
    std::string cwd = opt.cwd.empty() ? root : opt.cwd;

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(opt.merge_stderr ? out[1] : err[1], 2);
        if (opt.stdout_full) {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, 1) < 0) _exit(125);
            close(full);
        }
        for (int fd : opt.closed) close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        default_signals();
        execve(launch.exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t written = 0;
    bool in_open = true, out_open = true, err_open = true;
    if (opt.input.empty()) {
        close(in[1]);
        in_open = false;
    } else {
        fcntl(in[1], F_SETFL, O_NONBLOCK);
        signal(SIGPIPE, SIG_IGN);
    }
    double deadline = now() + 120;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_open) fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == out[0]) append(res.out, out[0], out_open);
            else if (fds[i].fd == err[0]) append(res.err, err[0], err_open);
            else {
                ssize_t w = write(in[1], opt.input.data() + written, opt.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN) written = opt.input.size();
                if (written >= opt.input.size()) {
                    close(in[1]);
                    in_open = false;
                }
            }
        }
        if (now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << program << " did not finish within 120 s";
            break;
        }
    }
    if (in_open) close(in[1]);
    close(out[0]);
    close(err[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    res.trace = read_file(root, "trace");
    return res;
}

std::vector<std::string> trace_lines(const std::string &trace, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

std::string ups_node(const std::string &extra_lines, unsigned vendor) {
    char head[64];
    snprintf(head, sizeof head, "vendor=0x%04x\nout=10\nin=64\n", vendor);
    return head + extra_lines;
}

std::string q1_reply(char status_char) {
    // "(" + seven measurement fields + the eight status bits + CR: 47 bytes.
    std::string line = "(230.0 230.0 230.0 012 50.0 13.6 25.0 ";
    line += status_char;
    line += "0001000\r";
    return line;
}

std::string escaped(const std::string &bytes) {
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

namespace {

// Every way of starting with some of descriptors 0, 1 and 2 closed.
std::vector<std::vector<int>> closed_descriptor_sets() {
    return {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
}

// A run started with `closed` descriptors closed must do exactly what the
// same run did with all three open: the same status, trace and files, the
// same bytes on each stream still open and nothing on a closed one.
void expect_as_with_all_open(const Outcome &got, const Outcome &all_open, const std::vector<int> &closed) {
    auto is_closed = [&](int fd) {
        for (int c : closed)
            if (c == fd) return true;
        return false;
    };
    EXPECT_EQ(got.run.status, all_open.run.status);
    EXPECT_EQ(escaped(got.run.out), is_closed(1) ? "" : escaped(all_open.run.out));
    EXPECT_EQ(escaped(got.run.err), is_closed(2) ? "" : escaped(all_open.run.err));
    EXPECT_EQ(got.run.trace, all_open.run.trace);
    EXPECT_EQ(got.files.size(), all_open.files.size());
    for (const auto &[path, bytes] : all_open.files) {
        const auto it = got.files.find(path);
        if (it == got.files.end()) {
            ADD_FAILURE() << path << " missing";
        } else {
            EXPECT_EQ(escaped(it->second), escaped(bytes)) << "in " << path;
        }
    }
}

}  // namespace

Outcome SimTest::run_fresh(const std::function<void()> &prepare, const std::string &program,
                           const std::vector<std::string> &args, const RunOptions &opt) {
    fresh_sandbox();
    prepare();
    Outcome o;
    o.run = run_tool(program, args, opt);
    o.files = fs_files(root);
    return o;
}

void SimTest::expect_closed_descriptors_change_nothing(const std::function<void()> &prepare,
                                                       const std::string &program,
                                                       const std::vector<std::string> &args) {
    const Outcome all_open = run_fresh(prepare, program, args);
    for (const auto &closed : closed_descriptor_sets()) {
        std::string label = "closed:";
        for (int fd : closed) {
            // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary
            // string for an overlapping copy (a false -Wrestrict).
            label += ' ';
            label += std::to_string(fd);
        }
        SCOPED_TRACE(label);
        RunOptions opt;
        opt.closed = closed;
        expect_as_with_all_open(run_fresh(prepare, program, args, opt), all_open, closed);
    }
}

void SimTest::expect_stdout_full_ends_with(int status, const std::function<void()> &prepare,
                                           const std::string &program, const std::vector<std::string> &args) {
    const Outcome captured = run_fresh(prepare, program, args);
    RunOptions full;
    full.stdout_full = true;
    const Outcome got = run_fresh(prepare, program, args, full);
    EXPECT_EQ(got.run.status, status);
    EXPECT_EQ(got.run.out, "");
    EXPECT_EQ(escaped(got.run.err), escaped(captured.run.err));
    EXPECT_EQ(got.run.trace, captured.run.trace);
    EXPECT_EQ(got.files, captured.files);
}

}  // namespace sim
