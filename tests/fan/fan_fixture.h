// Shared fixture of the fan tool tests: boards, lines as an earlier run
// left them, and readable forms of what a run wrote.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <vector>

#include "tests/harness/sim_harness.h"

namespace fan_test {

using Lines = std::vector<std::string>;

inline constexpr const char *kSingleFanEntry = "KRV-PX\n";
inline constexpr const char *kTwoFanEntry = "KRV2-PX\n";

inline std::string gpio_dir(unsigned n) { return "/sys/class/gpio/gpio" + std::to_string(n); }

// The trace line of a write of `bytes` to `path` that the kernel took whole.
inline std::string write_line(const std::string &path, const std::string &bytes) {
    return "write " + path + " \"" + sim::escaped(bytes) + "\" = " + std::to_string(bytes.size());
}
inline std::string export_write(unsigned n) {
    return write_line("/sys/class/gpio/export", std::to_string(n) + "\n");
}
inline std::string direction_write(unsigned n, const std::string &word) {
    return write_line(gpio_dir(n) + "/direction", word + "\n");
}
inline std::string value_write(unsigned n, const std::string &level) {
    return write_line(gpio_dir(n) + "/value", level + "\n");
}

// What the first run on a fresh board writes, in order. On the two-fan
// board line 46 is exported and driven to its starting 1 before line 45 is
// driven to its starting 0, so that the two are never low together.
inline std::vector<std::string> single_fan_setup() {
    return {export_write(45), direction_write(45, "high")};
}
inline std::vector<std::string> two_fan_setup() {
    return {export_write(45), export_write(46), direction_write(46, "high"),
            direction_write(45, "low"), export_write(42), direction_write(42, "in")};
}

// The fan tools' lock file in the sandbox.
inline constexpr const char *kFanLockFile = "fs/run/fangpio.lock";

// Usage text of ventctl.
inline constexpr const char *kUsage = "Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n";

class FanTest : public sim::SimTest {
protected:
    void board(const std::string &entry) { put("fs/proc/sysboard/boardmodel", entry); }
    void single_fan_board() { board(kSingleFanEntry); }
    void two_fan_board() { board(kTwoFanEntry); }
    // A board of either kind whose lines no run has set up yet.
    void fresh_board(bool two_fan) {
        for (const unsigned n : {42U, 45U, 46U}) {
            sim::remove_path(root, "fs" + gpio_dir(n));
            sim::remove_path(root, kept_dir(n));
        }
        board(two_fan ? kTwoFanEntry : kSingleFanEntry);
    }

    // A line as an earlier run left it: exported, with its direction and level.
    void line(unsigned n, const std::string &direction, const std::string &value) {
        const std::string dir = "fs" + gpio_dir(n);
        put(dir + "/direction", direction + "\n");
        put(dir + "/value", value);
    }
    // A line that was unexported while the chip kept driving it: not in
    // sysfs, and shown again with `direction` and `value` by its next export.
    static std::string kept_dir(unsigned n) { return "gpio/kept/gpio" + std::to_string(n); }
    void kept_line(unsigned n, const std::string &direction, const std::string &value) {
        sim::remove_path(root, "fs" + gpio_dir(n));
        put(kept_dir(n) + "/direction", direction + "\n");
        put(kept_dir(n) + "/value", value + "\n");
    }
    // Every line that the board needs, already set up.
    void single_fan_lines(const std::string &max_level) { line(45, "out", max_level + "\n"); }
    void two_fan_lines(const std::string &max_level, const std::string &int_level,
                       const std::string &min_level) {
        line(45, "out", max_level + "\n");
        line(42, "in", int_level + "\n");
        line(46, "out", min_level + "\n");
    }

    // The level file of line `n` as the sandbox holds it.
    std::string level(unsigned n) { return get("fs" + gpio_dir(n) + "/value"); }
    bool exported(unsigned n) { return sim::exists(root, "fs" + gpio_dir(n) + "/value"); }

    void fault(const std::string &lines) { put("faults", lines); }
    // Takes the fan lock in the sandbox as another run would hold it; closing
    // the handle lets it go.
    int hold_lock() {
        put(kFanLockFile, "");
        const int fd = open((root + "/" + kFanLockFile).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }
    void input_level(unsigned n, const std::string &level) {
        put("gpio/input" + std::to_string(n), level);
    }

    sim::RunResult ventctl(const std::vector<std::string> &args) {
        return run_tool(sim::ventctl_bin(), args);
    }
    sim::RunResult ventstat(const std::vector<std::string> &args = {}) {
        return run_tool(sim::ventstat_bin(), args);
    }
};

// Trace lines of the kinds that show what a run touched, in order.
inline std::vector<std::string> writes(const sim::RunResult &r) { return sim::trace_lines(r.trace, "write "); }
inline std::vector<std::string> fopens(const sim::RunResult &r) { return sim::trace_lines(r.trace, "fopen "); }

}  // namespace fan_test
