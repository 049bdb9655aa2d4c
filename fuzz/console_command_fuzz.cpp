// The console's command-line reader (ReadConsoleCmd) fed arbitrary bytes on
// standard input, one call per line until input ends.
//
// Every call must: take bytes of one line only, never past its line feed,
// so that the console's other readers see the rest; give a result in the
// documented range that matches the text it logged; and log exactly one
// "Command:" entry holding at most the nine characters a command can have,
// cut at a NUL byte, or nothing at all once input has ended.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/console_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "ups/console.h"

namespace {

constexpr size_t kMaxCommandChars = 9;

// The text a logged command line may hold: its first nine characters, cut
// at the first NUL byte.
std::string logged_text(const std::string &line) {
    std::string text = line.substr(0, kMaxCommandChars);
    const size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

void check_call(int result, const std::string &taken, const std::string &entry, bool at_end) {
    if (at_end) {
        FUZZ_CHECK(result == kCmdEndOfInput, "input had ended, result %d", result);
        FUZZ_CHECK(taken.empty() && entry.empty(), "a call after the end took or logged something");
        return;
    }
    FUZZ_CHECK(!taken.empty(), "a line was waiting but nothing was taken (result %d)", result);
    const size_t lf = taken.find('\n');
    FUZZ_CHECK(lf == std::string::npos || lf + 1 == taken.size(),
               "bytes past the line feed were taken: \"%s\"", sim::escaped(taken).c_str());

    const std::string line = taken.substr(0, lf);
    const std::string text = logged_text(line);
    FUZZ_CHECK(fuzz::is_log_entry(entry, "Command:" + text), "log entry \"%s\" for the line \"%s\"",
               sim::escaped(entry).c_str(), sim::escaped(line).c_str());

    const bool has_nul = line.substr(0, kMaxCommandChars).find('\0') != std::string::npos;
    if (text == "exit") {
        FUZZ_CHECK(result == kCmdExit, "\"exit\" gave %d", result);
    } else if (text == "continue") {
        FUZZ_CHECK(result == kCmdContinue, "\"continue\" gave %d", result);
    } else if (text.empty() && !has_nul) {
        FUZZ_CHECK(result == kCmdEmpty, "an empty line gave %d", result);
    } else if (!has_nul) {
        FUZZ_CHECK(result == static_cast<int>(text.size()) + 1, "\"%s\" gave %d",
                   sim::escaped(text).c_str(), result);
    } else {
        // A NUL byte within the command's characters: empty, or a length
        // that at least covers the text and its CR.
        FUZZ_CHECK(result == kCmdEmpty ||
                       (result >= static_cast<int>(text.size()) + 1 && result >= 2 && result <= 10),
                   "\"%s\" with a NUL gave %d", sim::escaped(line).c_str(), result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::init_console_target(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input = fuzz::feed_stdin(data, size);
    const fuzz::InSandboxDir in_sandbox;
    fuzz::ConsoleLog log;
    size_t pos = 0;
    // Every call takes at least one byte until the end, and one more call sees the end.
    for (size_t calls = 0; calls <= input.size(); ++calls) {
        const bool at_end = pos == input.size();
        const int result = ReadConsoleCmd();
        const size_t now = input.size() - fuzz::stdin_waiting();
        FUZZ_CHECK(now >= pos, "standard input went backwards");
        check_call(result, input.substr(pos, now - pos), log.new_entries(), at_end);
        pos = now;
        if (at_end) break;
    }
    return 0;
}
