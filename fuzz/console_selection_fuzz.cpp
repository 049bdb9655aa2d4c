// The console's selection-number reader, through the whole console
// (RunCmdConsole) in-process on the simulated appliance: the input names
// which of the sixteen hiddev nodes hold a UPS, and the rest of it is what
// the operator types.
//
// The first selection must follow the number rule: white space skipped, a
// sign and digits taken, the one character after them dropped, anything
// else costing one character; 0 or the end of input leaves, a number of a
// listed unit picks it, any other number is refused. Every unit the log
// names must be a listed one, the console must end with 0, close every
// handle it opened, and read nothing when there is no unit at all.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/console_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "tests/ups/ups_fixture.h"
#include "ups/console.h"
#include "ups/ups_config.h"

namespace {

// Bytes typed per run: enough for many selections and commands.
constexpr size_t kMaxTyped = 1024;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unit number (node index + 1) that the first selection picks, or 0
// when the operator leaves first or input ends before a unit is chosen.
int first_selection(const std::string &typed, const std::vector<int> &units) {
    size_t i = 0;
    for (;;) {
        while (i < typed.size() && is_space(typed[i])) ++i;
        if (i == typed.size()) return 0;
        char c = typed[i++];
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = c == '-';
            if (i == typed.size()) return 0;
            c = typed[i++];
        }
        if (!is_digit(c)) continue;  // refused: that character is gone
        long long magnitude = 0;
        for (;;) {
            magnitude = std::min(magnitude * 10 + (c - '0'), static_cast<long long>(INT_MAX));
            if (i == typed.size()) break;
            c = typed[i++];
            if (!is_digit(c)) break;  // dropped with the number
        }
        const long long value = negative ? -magnitude : magnitude;
        if (value == 0) return 0;
        if (value > 0 && value <= static_cast<long long>(units.size())) {
            // An accepted number takes the rest of its line with it: input that
            // ends inside that rest ends the console before the unit is chosen.
            const bool line_whole = is_digit(c) || c == '\n' || typed.find('\n', i) != std::string::npos;
            return line_whole ? units[value - 1] : 0;
        }
    }
}

// The bodies of the log's entries, in order.
std::vector<std::string> entry_bodies(const std::string &log) {
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at < log.size()) {
        const std::string body = fuzz::first_entry_body(log.substr(at));
        bodies.push_back(body);
        const size_t time_end = log.find('\n', at + 1);
        if (time_end == std::string::npos) break;
        at = time_end + 1 + body.size() + 1;
    }
    return bodies;
}

// Return: the lowest descriptor free now.
int lowest_free_fd() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::init_console_target(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const auto present = in.ConsumeIntegral<uint16_t>();
    const std::string typed = in.ConsumeBytesAsString(kMaxTyped);

    std::vector<int> units;  // unit numbers in list order
    static uint16_t placed = 0;  // the nodes the sandbox holds from the input before
    for (int n = 0; n < ups_config::kNodeCount; ++n) {
        const std::string file = "fs/dev/usb/hiddev" + std::to_string(n);
        const bool wanted = ((present >> n) & 1U) != 0;
        if (wanted) units.push_back(n + 1);
        if (wanted == (((placed >> n) & 1U) != 0)) continue;
        if (wanted) {
            fuzz::put(file, upstest::answering_ups());
        } else {
            fuzz::remove(file);
        }
    }
    placed = present;
    fuzz::restart_sim();
    const std::string input = fuzz::feed_stdin(reinterpret_cast<const uint8_t *>(typed.data()), typed.size());
    const fuzz::InSandboxDir in_sandbox;
    fuzz::ConsoleLog log;
    const int free_before = lowest_free_fd();

    const int result = RunCmdConsole();

    FUZZ_CHECK(result == 0, "the console ended with %d", result);
    FUZZ_CHECK(lowest_free_fd() == free_before, "a handle was left open");
    const std::string entries = log.new_entries();
    if (units.empty()) {
        FUZZ_CHECK(fuzz::stdin_waiting() == input.size(), "input was read with no unit listed");
        FUZZ_CHECK(entries.empty(), "a log entry with no unit listed");
        return 0;
    }
    const int first = first_selection(input, units);
    const std::vector<std::string> bodies = entry_bodies(entries);
    if (first == 0) {
        FUZZ_CHECK(bodies.empty(), "the operator left, yet the log has \"%s\"",
                   sim::escaped(bodies.front()).c_str());
        return 0;
    }
    FUZZ_CHECK(!bodies.empty() && bodies.front() == "HID USB" + std::to_string(first),
               "first selection should pick unit %d, log starts \"%s\"", first,
               sim::escaped(entries.substr(0, 80)).c_str());
    for (const std::string &body : bodies) {
        FUZZ_CHECK(body.rfind("Not find HID USB", 0) != 0, "a listed unit was not found: %s", body.c_str());
        if (body.rfind("HID USB", 0) != 0) continue;
        const std::string number = body.substr(7);
        bool listed = false;
        for (int unit : units) listed = listed || number == std::to_string(unit);
        FUZZ_CHECK(listed, "the log names a unit that is not listed: %s", body.c_str());
    }
    return 0;
}
