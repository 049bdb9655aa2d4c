// The fan tools' readers of outside files, in-process on the simulated
// appliance: the board-model entry (get_board_model) and the value files
// of lines 42, 45 and 46 (print_*_state), each given arbitrary content or
// left missing.
//
// The model is the entry's first line, at most 63 bytes, that begins with
// a known model name; a state line follows the value file's first byte
// alone; anything else is the one error line, and nothing else is printed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fan/board_gpio.h"
#include "fan/fan_config.h"
#include "fan/fan_state.h"
#include "fuzz/fuzz_sandbox.h"

namespace {

constexpr size_t kMaxFile = 512;

struct Line {
    const char *name;
    const char *dir;  // sandbox folder of the line
    int (*print)(void);
};

const Line kLines[] = {
    {fan_config::kFanIntName, "fs/sys/class/gpio/gpio42", print_fan_int_state},
    {fan_config::kFanMaxName, "fs/sys/class/gpio/gpio45", print_fan_max_state},
    {fan_config::kFanMinName, "fs/sys/class/gpio/gpio46", print_fan_min_state},
};

// Puts a file of arbitrary content at `rel`, or removes it (one time in eight).
void place(FuzzedDataProvider &in, const std::string &rel, bool *present, std::string *content) {
    *present = in.ConsumeIntegralInRange(0, 7) != 0;
    *content = in.ConsumeRandomLengthString(kMaxFile);
    if (*present) {
        fuzz::put(rel, *content);
    } else {
        fuzz::remove(rel);
    }
}

BoardModel expected_model(bool present, const std::string &content) {
    if (!present || content.empty()) return kBoardUnknown;
    // fgets into 64 bytes: through the first line feed, at most 63 bytes.
    std::string line = content.substr(0, fan_config::kModelLineSize - 1);
    const size_t lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf + 1);
    if (line.rfind(fan_config::kSingleFanModel, 0) == 0) return kBoardSingleFan;
    if (line.rfind(fan_config::kTwoFanModel, 0) == 0) return kBoardTwoFan;
    return kBoardUnknown;
}

void check_line(const Line &line, bool present, const std::string &content) {
    int result = 0;
    std::string err;
    const std::string out = fuzz::capture(STDOUT_FILENO, [&] {
        err = fuzz::capture(STDERR_FILENO, [&] { result = line.print(); });
    });
    const char first = present && !content.empty() ? content[0] : '\0';
    const std::string name = line.name;
    if (first == '0' || first == '1') {
        const std::string want = name + (first == '1' ? ": ON\n" : ": OFF\n");
        FUZZ_CHECK(result == 0 && out == want && err.empty(), "%s: %d \"%s\" \"%s\" for a level %c",
                   line.name, result, sim::escaped(out).c_str(), sim::escaped(err).c_str(), first);
    } else {
        const std::string want = "ERROR: Invalid GPIO value -1 for " + name + ".\n";
        FUZZ_CHECK(result == -1 && out.empty() && err == want, "%s: %d \"%s\" \"%s\" for no level",
                   line.name, result, sim::escaped(out).c_str(), sim::escaped(err).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::init(argc, argv);
    fuzz::keep_sanitizer_reports_on_stderr();
    // Output lines, so that the simulation serves the value files as they are.
    // The readers change nothing in the simulation: one start serves every input.
    for (const Line &line : kLines) fuzz::put(std::string(line.dir) + "/direction", "out\n");
    fuzz::restart_sim();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool model_present = false;
    std::string model;
    place(in, "fs/proc/sysboard/boardmodel", &model_present, &model);
    bool present[3] = {};
    std::string content[3];
    for (int i = 0; i < 3; ++i) {
        place(in, std::string(kLines[i].dir) + "/value", &present[i], &content[i]);
    }

    const BoardModel got = get_board_model();
    const BoardModel want = expected_model(model_present, model);
    FUZZ_CHECK(got == want, "model %d for \"%s\", expected %d", got, sim::escaped(model).c_str(), want);
    for (int i = 0; i < 3; ++i) check_line(kLines[i], present[i], content[i]);
    return 0;
}
