// Runs of ventctl and ventstat take turns through the fan lock: many runs
// started together still leave exactly one fan line driven, a run waits
// while another holds the lock, and the wait is bounded. The lock never
// lets a run that does not hold it write to a line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fan/fan_fixture.h"
#include "tests/harness/sim_batch.h"

namespace fan_test {
namespace {

constexpr const char *kLockFile = kFanLockFile;
constexpr const char *kLockOpen = "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600";
constexpr const char *kLockHeld = "flock LOCK_EX|LOCK_NB = 0";
constexpr const char *kLockBusy = "ERROR: Fan lock /run/fangpio.lock is held by another run.\n";
constexpr const char *kLockNotOpened = "ERROR: Failed to open fan lock /run/fangpio.lock.\n";
constexpr const char *kLockFailed = "ERROR: Failed to take fan lock /run/fangpio.lock.\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FanLockTest : public FanTest {
protected:
    sim::BatchRun ventctl_run(const std::vector<std::string> &args) { return {sim::ventctl_bin(), args}; }
    sim::BatchRun ventstat_run() { return {sim::ventstat_bin(), {}}; }
};

// ---- many runs started together ----------------------------------------------

// What one run wrote, between its taking of the lock and the next run's.
struct Turn {
    Lines writes;
};

bool is_value_write(const std::string &l) {
    return l.rfind("write " + gpio_dir(45) + "/value", 0) == 0 || l.rfind("write " + gpio_dir(46) + "/value", 0) == 0;
}

// Splits the shared trace at each granted lock; what comes before the first
// grant belongs to no turn and must touch no fan file.
std::vector<Turn> turns_of(const std::string &trace, Lines *before_first) {
    std::vector<Turn> turns;
    for (const std::string &l : sim::trace_lines(trace)) {
        if (l == kLockHeld) {
            turns.emplace_back();
        } else if (turns.empty()) {
            if (l.rfind("write ", 0) == 0 || l.rfind("fopen ", 0) == 0) before_first->push_back(l);
        } else if (l.rfind("write ", 0) == 0) {
            turns.back().writes.push_back(l);
        }
    }
    return turns;
}

// The levels (45, 46) a turn's switch left, when the turn ends with the
// complementary pair of the two-fan board written one after the other.
bool switch_levels(const Turn &t, std::string *level45, std::string *level46) {
    const Lines &w = t.writes;
    if (w.size() < 2) return false;
    const Lines last_two(w.end() - 2, w.end());
    for (const std::string l45 : {"0", "1"}) {
        const std::string l46 = l45 == "0" ? "1" : "0";
        if (last_two == Lines{value_write(45, l45), value_write(46, l46)} ||
            last_two == Lines{value_write(46, l46), value_write(45, l45)}) {
            *level45 = l45 + "\n";
            *level46 = l46 + "\n";
            return true;
        }
    }
    return false;
}

class FanConcurrencyTest : public FanLockTest {
protected:
    enum class Kind { Switch, Usage, Report };
    struct Planned {
        Kind kind;
        std::vector<std::string> args;
    };

    // One round: the board as `start` leaves it, then `count` runs with
    // random words started together.
    void round(bool two_fan, int start, int count, std::mt19937 &rng) {
        fresh_board(two_fan);
        if (two_fan) {
            input_level(42, "1");
            if (start == 1) two_fan_lines("0", "1", "1");  // FAN_MIN running
            if (start == 2) two_fan_lines("1", "1", "0");  // FAN_MAX running
        } else {
            if (start != 0) single_fan_lines(start == 1 ? "0" : "1");
        }
        const std::vector<std::vector<std::string>> words = {
            {"FAN_MAX", "ON"}, {"FAN_MAX", "OFF"}, {"FAN_MIN", "ON"}, {"FAN_MIN", "OFF"},
            {"FAN_MAXIMUM", "ONWARD"}, {"FAN_MIN", "OFFSET"}};
        std::vector<Planned> plan;
        std::vector<sim::BatchRun> runs;
        for (int i = 0; i < count; ++i) {
            const unsigned pick = rng() % 10;
            if (pick < 6) {
                plan.push_back({Kind::Switch, words[rng() % words.size()]});
                runs.push_back(ventctl_run(plan.back().args));
            } else if (pick < 7) {
                plan.push_back({Kind::Usage, {"FAN_MAX", "on"}});
                runs.push_back(ventctl_run(plan.back().args));
            } else {
                plan.push_back({Kind::Report, {}});
                runs.push_back(ventstat_run());
            }
        }
        sim::Batch batch = sim::start_batch(root, runs);
        const std::vector<sim::RunResult> results = sim::finish(batch);
        ASSERT_EQ(results.size(), plan.size());

        size_t switches = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            switches += check_output(two_fan, plan[i], results[i]) ? 1 : 0;
        }
        const std::string &trace = results.front().trace;
        Lines stray;
        const std::vector<Turn> turns = turns_of(trace, &stray);
        EXPECT_EQ(stray, Lines{}) << "written before any run held the lock";
        ASSERT_EQ(turns.size(), plan.size()) << "every run holds the lock once\n" << trace;
        EXPECT_EQ(sim::trace_lines(trace, kLockHeld).size(), plan.size()) << trace;
        if (two_fan) {
            check_two_fan_invariant(turns, switches, trace);
        } else {
            for (const std::string &l : sim::trace_lines(trace)) EXPECT_EQ(l.find("gpio46"), std::string::npos) << l;
            EXPECT_TRUE(level(45) == "0\n" || level(45) == "1\n") << level(45);
        }
    }

    // Return: whether the run was a switch of the two-fan board's pair.
    bool check_output(bool two_fan, const Planned &p, const sim::RunResult &r) {
        switch (p.kind) {
        case Kind::Usage:
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, kUsage);
            EXPECT_EQ(r.status, 0);
            return false;
        case Kind::Switch:
            EXPECT_EQ(r.out, "");
            if (!two_fan && p.args[0] == "FAN_MIN") {
                EXPECT_EQ(r.err, "ERROR: Does not support FAN_MIN for KRV-PX.\n");
                EXPECT_EQ(r.status, 255);
                return false;
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            return two_fan;
        case Kind::Report:
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            if (two_fan) {
                EXPECT_TRUE(r.out == "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: OFF\n" ||
                            r.out == "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n")
                    << r.out;
            } else {
                EXPECT_TRUE(r.out == "FAN_MAX: ON\n" || r.out == "FAN_MAX: OFF\n") << r.out;
            }
            return false;
        }
        return false;
    }

    // Exactly one of lines 45 and 46 is at 1, as the last switch left them;
    // every switch wrote its pair within its own turn.
    void check_two_fan_invariant(const std::vector<Turn> &turns, size_t switches, const std::string &trace) {
        const std::string l45 = level(45), l46 = level(46);
        EXPECT_TRUE((l45 == "1\n" && l46 == "0\n") || (l45 == "0\n" && l46 == "1\n"))
            << "45=" << sim::escaped(l45) << " 46=" << sim::escaped(l46) << "\n" << trace;
        size_t paired = 0;
        std::string want45, want46;
        bool after_last_switch = false;
        for (const Turn &t : turns) {
            std::string a, b;
            if (switch_levels(t, &a, &b)) {
                ++paired;
                want45 = a;
                want46 = b;
                after_last_switch = false;
            } else {
                for (const std::string &w : t.writes) after_last_switch |= is_value_write(w);  // a set-up's levels
            }
        }
        EXPECT_EQ(paired, switches) << trace;
        if (paired > 0 && !after_last_switch) {
            EXPECT_EQ(l45, want45) << trace;
            EXPECT_EQ(l46, want46) << trace;
        }
    }
};

TEST_F(FanConcurrencyTest, RunsStartedTogetherLeaveExactlyOneFanDriven) {
    std::mt19937 rng(20261213);
    for (int r = 0; r < 6; ++r) {
        for (const bool two_fan : {true, false}) {
            const int start = static_cast<int>(rng() % 3);
            SCOPED_TRACE(std::string(two_fan ? "two-fan" : "single-fan") + " board, round " + std::to_string(r) +
                         (start == 0 ? ", fresh" : start == 1 ? ", FAN_MIN running" : ", FAN_MAX running"));
            round(two_fan, start, 10, rng);
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

// The runs that were seen to stop both fans: FAN_MAX ON and FAN_MIN ON
// together on a board in use, and a first ventstat together with a switch.
TEST_F(FanConcurrencyTest, OpposingRunsTogetherLeaveTheLastSwitchInForce) {
    for (int r = 0; r < 12; ++r) {
        const bool fresh = r % 3 == 0;
        SCOPED_TRACE("round " + std::to_string(r) + (fresh ? ", fresh board" : ", FAN_MIN running"));
        fresh_board(true);
        input_level(42, "1");
        std::vector<sim::BatchRun> runs = {ventctl_run({"FAN_MAX", "ON"})};
        if (fresh) {
            runs.push_back(ventstat_run());
        } else {
            two_fan_lines("0", "1", "1");
            runs.push_back(ventctl_run({"FAN_MIN", "ON"}));
        }
        sim::Batch batch = sim::start_batch(root, runs);
        const std::vector<sim::RunResult> results = sim::finish(batch);
        for (const sim::RunResult &res : results) {
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
        }
        Lines stray;
        const std::vector<Turn> turns = turns_of(results.front().trace, &stray);
        EXPECT_EQ(stray, Lines{});
        ASSERT_EQ(turns.size(), runs.size()) << results.front().trace;
        check_two_fan_invariant(turns, fresh ? 1 : 2, results.front().trace);
        if (fresh) {
            EXPECT_EQ(level(45), "1\n");
            EXPECT_EQ(level(46), "0\n");
        }
        if (HasFailure()) return;
    }
}

// ---- the lock itself -----------------------------------------------------------

// While another run holds the lock, a run touches nothing, not even the
// board model; it goes on as soon as the lock is free.
TEST_F(FanLockTest, RunWaitsWhileAnotherHoldsTheLock) {
    two_fan_board();
    two_fan_lines("0", "0", "1");
    const int held = hold_lock();
    sim::Batch batch = sim::start_batch(root, {ventctl_run({"FAN_MAX", "ON"}), ventstat_run()});
    sim::release(batch);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(sim::running(batch, 0));
    EXPECT_TRUE(sim::running(batch, 1));
    const std::string during = get("trace");
    EXPECT_EQ(sim::trace_lines(during, "fopen "), Lines{}) << during;
    EXPECT_EQ(sim::trace_lines(during, "stat "), Lines{}) << during;
    EXPECT_EQ(sim::trace_lines(during, "write "), Lines{}) << during;
    EXPECT_EQ(level(45), "0\n");
    EXPECT_EQ(level(46), "1\n");

    const auto freed = std::chrono::steady_clock::now();
    close(held);
    const std::vector<sim::RunResult> results = sim::finish(batch);
    EXPECT_LT(seconds_since(freed), 3.0);
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[1].err, "");
    EXPECT_EQ(results[1].status, 0);
    EXPECT_TRUE(results[1].out == "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n" ||
                results[1].out == "FAN_MAX: ON\nFAN_INT: OFF\nFAN_MIN: OFF\n")
        << results[1].out;
    EXPECT_EQ(level(45), "1\n");
    EXPECT_EQ(level(46), "0\n");
}

// A run that holds the lock and never lets go (stuck on a slow bus, or
// stopped) costs the others a bounded wait of real time. Then ventctl gives
// up and touches no line, so runs never switch unserialised; ventstat still
// reads, which changes nothing.
TEST_F(FanLockTest, WaitForAHeldLockIsBounded) {
    two_fan_board();
    two_fan_lines("0", "0", "1");
    const int held = hold_lock();
    const auto start = std::chrono::steady_clock::now();
    sim::Batch batch = sim::start_batch(root, {ventctl_run({"FAN_MAX", "ON"}), ventstat_run()});
    const std::vector<sim::RunResult> results = sim::finish(batch);
    const double waited = seconds_since(start);
    close(held);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 9.0);
    EXPECT_EQ(results[0].out, "");
    EXPECT_EQ(results[0].err, kLockBusy);
    EXPECT_EQ(results[0].status, 255);
    EXPECT_EQ(results[1].out, "FAN_MAX: OFF\nFAN_INT: OFF\nFAN_MIN: ON\n");
    EXPECT_EQ(results[1].err, "");
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(level(45), "0\n");
    EXPECT_EQ(level(46), "1\n");
    const std::string &trace = results[0].trace;
    EXPECT_EQ(sim::trace_lines(trace, "write "), Lines{}) << trace;
    EXPECT_EQ(sim::trace_lines(trace, "fopen /sys/class/gpio/export"), Lines{}) << trace;
    // Tried again and again through the wait, never granted: once at once
    // and once after each step's sleep, which ends at most a step (10 ms)
    // later. A sleep that mistook its end point for a length would sleep for
    // the machine's uptime; one that returned at once would spin. The two
    // runs share the sandbox's trace.
    const Lines tries = sim::trace_lines(trace, "flock ");
    EXPECT_GT(tries.size(), 2 * 100U);
    EXPECT_LE(tries.size(), 2 * 502U);
    for (const std::string &l : tries) EXPECT_EQ(l, "flock LOCK_EX|LOCK_NB = -1 EWOULDBLOCK");
    const Lines sleeps = sim::trace_lines(trace, "sleep ");
    EXPECT_EQ(sleeps.size() + 2, tries.size());
    for (const std::string &l : sleeps) {
        const long long us = std::stoll(l.substr(6));
        EXPECT_GE(us, 0);
        EXPECT_LE(us, 10000) << l;
    }
}

// The lock file is opened before anything else the run does, and stays open
// (so the lock stays held) until the run has done all its work on the
// lines; it is let go before any output, or with the process.
TEST_F(FanLockTest, LockIsTakenFirstAndHeldUntilTheWorkIsDone) {
    struct Case {
        const char *label;
        bool ventstat;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"ventstat", true, {}},
        {"ventctl FAN_MIN ON", false, {"FAN_MIN", "ON"}},
        {"ventctl usage", false, {}},
    };
    for (const bool fresh : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (fresh ? ", fresh board" : ", lines in place"));
            fresh_board(true);
            sim::remove_path(root, kLockFile);
            if (!fresh) two_fan_lines("0", "0", "1");
            const sim::RunResult r = c.ventstat ? ventstat() : ventctl(c.args);
            EXPECT_EQ(r.status, 0);
            const Lines all = sim::trace_lines(r.trace);
            ASSERT_GE(all.size(), 3U);
            EXPECT_EQ(all[0], std::string(kLockOpen) + " = 0");
            EXPECT_EQ(all[1], kLockHeld);
            // A switch prints nothing, so its lock goes with the process;
            // a run that prints lets go of it first.
            if (c.args.size() == 2) {
                EXPECT_EQ(sim::trace_lines(r.trace, "close /run"), Lines{});
            } else {
                EXPECT_EQ(sim::trace_lines(r.trace, "close /run"), Lines{"close /run/fangpio.lock"});
                EXPECT_EQ(all.back(), "close /run/fangpio.lock");
            }
            struct stat info {};
            ASSERT_EQ(lstat((root + "/" + kLockFile).c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0600U);
            EXPECT_EQ(get(kLockFile), "");
        }
    }
}

// Every way of not holding the lock: ventctl then writes nothing to any GPIO
// file and fails with one line that says why; ventstat reads and reports
// lines that are in place, and fails the same way where a line needs
// setting up. Whatever is planted at the lock's path is left as it is.
TEST_F(FanLockTest, RunWithoutTheLockWritesNothing) {
    struct Case {
        const char *label;
        void (*prepare)(const std::string &root);
        const char *message;
        const char *lock_trace;  // the trace's lock lines, joined by '|'
    };
    const std::string open_line = kLockOpen;
    const std::vector<Case> cases = {
        {"lock directory missing", [](const std::string &root) { sim::remove_path(root, "fs/run"); }, kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = -1 ENOENT"},
        {"lock file can't be opened",
         [](const std::string &root) { sim::write_file(root, "faults", "open path=/run/fangpio.lock EACCES\n"); },
         kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = -1 EACCES (injected)"},
        {"read-only file system",
         [](const std::string &root) { sim::write_file(root, "faults", "open path=/run/fangpio.lock EROFS\n"); },
         kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = -1 EROFS (injected)"},
        {"flock fails with EIO", [](const std::string &root) { sim::write_file(root, "faults", "flock 1 EIO\n"); },
         kLockFailed,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = 0|"
         "flock LOCK_EX|LOCK_NB = -1 EIO (injected)|close /run/fangpio.lock"},
        {"flock fails with ENOLCK after a refusal",
         [](const std::string &root) {
             sim::write_file(root, "lock", "refuse 1\n");
             sim::write_file(root, "faults", "flock 2 ENOLCK\n");
         },
         kLockFailed,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = 0|"
         "flock LOCK_EX|LOCK_NB = -1 EWOULDBLOCK|flock LOCK_EX|LOCK_NB = -1 ENOLCK (injected)|"
         "close /run/fangpio.lock"},
        {"link planted at the lock path",
         [](const std::string &root) {
             sim::write_file(root, "elsewhere", "keep\n");
             ASSERT_EQ(chmod((root + "/elsewhere").c_str(), 0664), 0);
             ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/" + kLockFile).c_str()), 0);
         },
         kLockNotOpened, "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = -1 ELOOP"},
        {"directory at the lock path",
         [](const std::string &root) { ASSERT_EQ(mkdir((root + "/" + kLockFile).c_str(), 0700), 0); },
         kLockNotOpened, "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = -1 EISDIR"},
        // Opened without blocking, found not to be a file, and let go.
        {"FIFO at the lock path",
         [](const std::string &root) { ASSERT_EQ(mkfifo((root + "/" + kLockFile).c_str(), 0666), 0); },
         kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = 0|close /run/fangpio.lock"},
        // Another file under a second name: it is no lock, and its mode stays.
        {"hard link to another file at the lock path",
         [](const std::string &root) {
             sim::write_file(root, "elsewhere", "keep\n");
             ASSERT_EQ(chmod((root + "/elsewhere").c_str(), 0664), 0);
             ASSERT_EQ(link((root + "/elsewhere").c_str(), (root + "/" + kLockFile).c_str()), 0);
         },
         kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = 0|close /run/fangpio.lock"},
        {"file of another owner",
         [](const std::string &root) {
             sim::write_file(root, kLockFile, "");
             ASSERT_EQ(chown((root + "/" + kLockFile).c_str(), 65534, 65534), 0);
         },
         kLockNotOpened,
         "open /run/fangpio.lock O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC mode=0600 = 0|close /run/fangpio.lock"},
    };
    struct Board {
        const char *label;
        bool in_place;
    };
    for (const Case &c : cases) {
        for (const Board b : {Board{"lines in place", true}, Board{"fresh board", false}}) {
            for (const bool report : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + ", " + b.label + (report ? ", ventstat" : ", ventctl FAN_MAX ON"));
                sim::remove_path(root, "faults");
                sim::remove_path(root, "lock");
                sim::remove_path(root, kLockFile);
                std::filesystem::create_directories(root + "/fs/run");
                fresh_board(true);
                if (b.in_place) two_fan_lines("0", "1", "1");
                c.prepare(root);
                const sim::RunResult r = report ? ventstat() : ventctl({"FAN_MAX", "ON"});
                const bool reads = report && b.in_place;
                EXPECT_EQ(r.out, reads ? "FAN_MAX: OFF\nFAN_INT: ON\nFAN_MIN: ON\n" : "");
                EXPECT_EQ(r.err, reads ? "" : c.message);
                EXPECT_EQ(r.status, reads ? 0 : 255);
                std::string lock_lines;
                for (const std::string &l : sim::trace_lines(r.trace)) {
                    if (l.find("/run/") != std::string::npos || l.rfind("flock", 0) == 0)
                        lock_lines += (lock_lines.empty() ? "" : "|") + l;
                }
                EXPECT_EQ(lock_lines, c.lock_trace);
                EXPECT_EQ(writes(r), Lines{}) << r.trace;
                EXPECT_EQ(sim::trace_lines(r.trace, "fopen /sys/class/gpio/export"), Lines{}) << r.trace;
                if (b.in_place) {
                    EXPECT_EQ(level(45), "0\n");
                    EXPECT_EQ(level(46), "1\n");
                } else {
                    EXPECT_FALSE(exported(45));
                }
                if (sim::exists(root, "elsewhere")) {
                    EXPECT_EQ(get("elsewhere"), "keep\n");
                    struct stat info {};
                    ASSERT_EQ(stat((root + "/elsewhere").c_str(), &info), 0);
                    EXPECT_EQ(info.st_mode & 07777, 0664U);
                    sim::remove_path(root, "elsewhere");
                }
            }
        }
    }
}

// Without the lock, each board is looked at as its own set-up would look at
// it: only the lines that board needs, each in place as its set-up would
// leave it. A line missing or left an input anywhere the board needs it is
// a set-up that this run can't do: the lock's message and status 255.
TEST_F(FanLockTest, RunWithoutTheLockLooksAtTheBoardsOwnLines) {
    struct Case {
        const char *label;
        bool two_fan;
        std::vector<unsigned> in_place;  // set up; every other fan line absent
        unsigned input;                  // a line exported as an input, 0 for none
        const char *report;              // ventstat's stdout, "" when it fails
    };
    const std::vector<Case> cases = {
        {"single: 45 in place", false, {45}, 0, "FAN_MAX: ON\n"},
        {"single: 45 in place, 46 an input (no line of this board)", false, {45}, 46, "FAN_MAX: ON\n"},
        {"single: 45 an input", false, {}, 45, ""},
        {"single: 45 absent", false, {}, 0, ""},
        {"two: all in place", true, {45, 42, 46}, 0, "FAN_MAX: ON\nFAN_INT: ON\nFAN_MIN: ON\n"},
        {"two: only 45 in place", true, {45}, 0, ""},
        {"two: 42 missing", true, {45, 46}, 0, ""},
        {"two: 46 missing", true, {45, 42}, 0, ""},
        {"two: 45 an input", true, {42, 46}, 45, ""},
        {"two: 46 an input", true, {45, 42}, 46, ""},
    };
    for (const Case &c : cases) {
        for (const bool report : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (report ? ", ventstat" : ", ventctl usage"));
            sim::remove_path(root, "faults");
            fresh_board(c.two_fan);
            for (const unsigned n : c.in_place) line(n, n == 42 ? "in" : "out", "1\n");
            if (c.input != 0) line(c.input, "in", "0\n");
            fault("open path=/run/fangpio.lock EACCES\n");
            const sim::RunResult r = report ? ventstat() : ventctl({});
            const bool ok = *c.report != '\0';
            if (report) {
                EXPECT_EQ(r.out, c.report);
                EXPECT_EQ(r.err, ok ? "" : kLockNotOpened);
                EXPECT_EQ(r.status, ok ? 0 : 255);
            } else {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, ok ? kUsage : kLockNotOpened);
                EXPECT_EQ(r.status, ok ? 0 : 255);
            }
            EXPECT_EQ(writes(r), Lines{}) << r.trace;
        }
    }
}

// Without the lock, ventctl still answers what needs no write: the board's
// own messages, the usage text and the single-fan board's refusal stay as
// they were; only a switch, or a set-up, is refused.
TEST_F(FanLockTest, RunWithoutTheLockStillAnswersWhatNeedsNoWrite) {
    struct Case {
        const char *label;
        const char *entry;
        std::vector<std::string> args;
        const char *err;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown board", "KRV3-PX\n", {"FAN_MAX", "ON"}, "ERROR: Failed to get board model.\n", 255},
        {"usage", kTwoFanEntry, {"FAN_MAX", "on"}, kUsage, 0},
        {"FAN_MIN on the single-fan board", kSingleFanEntry, {"FAN_MIN", "ON"},
         "ERROR: Does not support FAN_MIN for KRV-PX.\n", 255},
        {"switch", kTwoFanEntry, {"FAN_MIN", "OFF"}, kLockNotOpened, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fresh_board(true);
        board(c.entry);
        two_fan_lines("0", "1", "1");
        fault("open path=/run/fangpio.lock EACCES\n");
        const sim::RunResult r = ventctl(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(writes(r), Lines{}) << r.trace;
        EXPECT_EQ(level(45), "0\n");
        EXPECT_EQ(level(46), "1\n");
    }
}

// A lock file removed by hand, or removed and made again, while a run
// waits for it: the lock the waiting run then gets is on a file that no
// other run will open, so it opens what the path names now and waits for
// that one, within the same wait. It switches only once it holds the lock
// that the next run would have to take.
TEST_F(FanLockTest, LockFileReplacedDuringTheWaitIsTakenAgain) {
    for (const bool made_again : {true, false}) {
        SCOPED_TRACE(made_again ? "removed and made again, held by another run" : "removed");
        sim::remove_path(root, "trace");
        fresh_board(true);
        two_fan_lines("0", "1", "1");
        const int old_file = hold_lock();
        sim::Batch batch = sim::start_batch(root, {ventctl_run({"FAN_MAX", "ON"})});
        sim::release(batch);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(sim::running(batch, 0));
        sim::remove_path(root, kLockFile);
        const int new_file = made_again ? hold_lock() : -1;
        close(old_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (made_again) {
            EXPECT_TRUE(sim::running(batch, 0)) << "switched while another run held the lock file at the path";
            EXPECT_EQ(sim::trace_lines(get("trace"), "write "), Lines{}) << get("trace");
            EXPECT_EQ(level(45), "0\n");
            EXPECT_EQ(level(46), "1\n");
            close(new_file);
        }
        const std::vector<sim::RunResult> results = sim::finish(batch);
        EXPECT_EQ(results[0].err, "");
        EXPECT_EQ(results[0].status, 0);
        EXPECT_EQ(level(45), "1\n");
        EXPECT_EQ(level(46), "0\n");
        const std::string open_line = std::string(kLockOpen) + " = 0";
        EXPECT_EQ(sim::trace_lines(results[0].trace, "open /run"), (Lines{open_line, open_line})) << results[0].trace;
        EXPECT_TRUE(sim::exists(root, kLockFile));
    }
}

// A 0644 lock file that an earlier version left is ours still: narrowed to
// 0600 and locked as before.
TEST_F(FanLockTest, WiderLockFileOfOursIsNarrowed) {
    two_fan_board();
    two_fan_lines("0", "1", "1");
    put(kLockFile, "");
    ASSERT_EQ(chmod((root + "/" + kLockFile).c_str(), 0644), 0);
    const sim::RunResult r = ventctl({"FAN_MAX", "ON"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sim::trace_lines(r.trace, "flock "), Lines{kLockHeld});
    struct stat info {};
    ASSERT_EQ(lstat((root + "/" + kLockFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(level(45), "1\n");
    EXPECT_EQ(level(46), "0\n");
}

}  // namespace
}  // namespace fan_test
