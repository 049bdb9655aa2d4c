// Reporting and switching the fan lines through their sysfs value files.
#include "fan/fan_state.h"

#include <cstdio>
#include <cstring>

#include "fan/fan_config.h"

namespace {

struct ReportLine {
    const char *name;
    const char *value_path;
};

constexpr ReportLine kFanIntReport = {fan_config::kFanIntName, fan_config::kFanIntValue};
constexpr ReportLine kFanMaxReport = {fan_config::kFanMaxName, fan_config::kFanMaxValue};
constexpr ReportLine kFanMinReport = {fan_config::kFanMinName, fan_config::kFanMinValue};

// Return: the report entry of GPIO line `number`, or nullptr for a line that is not a fan line.
const ReportLine *report_line(unsigned number) {
    switch (number) {
    case fan_config::kFanIntGpio:
        return &kFanIntReport;
    case fan_config::kFanMaxGpio:
        return &kFanMaxReport;
    case fan_config::kFanMinGpio:
        return &kFanMinReport;
    default:
        return nullptr;
    }
}

// sysfs takes the level when the stream is flushed at fclose, and refuses
// it there (an input line answers EPERM): a fan that did not switch must
// not be reported as switched.
// Return: 0 when `path` took `level`, -1 when it did not open or refused the level.
int write_level(const char *path, const char *level) {
    std::FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        return -1;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    const int written = std::fputs(level, file);
    const int closed = std::fclose(file);
    return written < 0 || closed != 0 ? -1 : 0;
}

// Return: 1 when `state` begins with ON, 0 otherwise.
int state_is_on(const char *state) {
    return std::strncmp(state, fan_config::kStateOn, fan_config::kStateOnLength) == 0 ? 1 : 0;
}

}  // namespace

int read_fan_level(unsigned number) {
    const ReportLine *line = report_line(number);
    if (line == nullptr) {
        return EOF;
    }
    int level = EOF;
    std::FILE *file = std::fopen(line->value_path, "r");
    if (file != nullptr) {
        char buffer[fan_config::kStreamBufferSize];
        (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
        level = std::fgetc(file);
        (void)std::fclose(file);
    }
    return level;
}

int print_fan_level(unsigned number, int level) {
    const ReportLine *line = report_line(number);
    if (line == nullptr) {
        return -1;
    }
    // The raw level is reported as read; nothing inverts it.
    if (level == '0') {
        (void)std::printf("%s: %s\n", line->name, "OFF");
        return 0;
    }
    if (level == '1') {
        (void)std::printf("%s: %s\n", line->name, "ON");
        return 0;
    }
    // -1 marks "not a level"; the character found is not shown. The lines
    // printed before it leave first, so that the error stands in their order.
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "ERROR: Invalid GPIO value %d for %s.\n", -1, line->name);
    return -1;
}

int print_fan_int_state(void) {
    return print_fan_level(fan_config::kFanIntGpio, read_fan_level(fan_config::kFanIntGpio));
}

int print_fan_max_state(void) {
    return print_fan_level(fan_config::kFanMaxGpio, read_fan_level(fan_config::kFanMaxGpio));
}

int print_fan_min_state(void) {
    return print_fan_level(fan_config::kFanMinGpio, read_fan_level(fan_config::kFanMinGpio));
}

int set_fan_state(const char *fan, const char *state) {
    const char *chosen = nullptr;
    const char *complementary = nullptr;
    if (std::strncmp(fan, fan_config::kFanMaxName, fan_config::kFanWordLength) == 0) {
        chosen = fan_config::kFanMaxValue;
        complementary = fan_config::kFanMinValue;
    } else if (std::strncmp(fan, fan_config::kFanMinName, fan_config::kFanWordLength) == 0) {
        chosen = fan_config::kFanMinValue;
        complementary = fan_config::kFanMaxValue;
    } else {
        return -1;
    }
    const int on = state_is_on(state);
    // The line that goes to 1 is written first, and a refusal stops the
    // switch there: a run that fails or is stopped between the two writes
    // leaves both fans driven, a state every switch passes through anyway,
    // and never both stopped.
    const char *goes_high = on != 0 ? chosen : complementary;
    const char *goes_low = on != 0 ? complementary : chosen;
    if (write_level(goes_high, fan_config::kLevelHigh) != 0) {
        return -1;
    }
    return write_level(goes_low, fan_config::kLevelLow);
}

int set_single_fan_state(const char *state) {
    return write_level(fan_config::kFanMaxValue,
                       state_is_on(state) != 0 ? fan_config::kLevelHigh : fan_config::kLevelLow);
}
