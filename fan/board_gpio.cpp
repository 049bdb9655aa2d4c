// Board model detection and the one-time export of the fan GPIO lines.
#include "fan/board_gpio.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fan/fan_config.h"

namespace {

struct GpioLine {
    unsigned number;
    const char *direction_path;
    const char *value_path;
    const char *direction;
};

constexpr GpioLine kFanIntLine = {fan_config::kFanIntGpio, fan_config::kFanIntDirection,
                                  fan_config::kFanIntValue, fan_config::kDirectionIn};
constexpr GpioLine kFanMaxLine = {fan_config::kFanMaxGpio, fan_config::kFanMaxDirection,
                                  fan_config::kFanMaxValue, fan_config::kDirectionOut};
constexpr GpioLine kFanMinLine = {fan_config::kFanMinGpio, fan_config::kFanMinDirection,
                                  fan_config::kFanMinValue, fan_config::kDirectionOut};

// Return: 1 when `line` begins with `model` (exactly its length compared), 0 otherwise.
int line_names_model(const char *line, const char *model) {
    return std::strncmp(line, model, std::strlen(model)) == 0 ? 1 : 0;
}

// A line whose files are both there is not exported again, so that levels
// set by an earlier run survive; any doubt means a fresh set-up.
// Return: 1 when both the direction and the value file exist, 0 otherwise.
int line_in_place(const GpioLine &line) {
    struct stat info {};
    if (stat(line.direction_path, &info) != 0) {
        return 0;
    }
    if (stat(line.value_path, &info) != 0) {
        return 0;
    }
    return 1;
}

// Only a failed open counts: sysfs reports a refused write at flush time,
// and a line that did not come into being shows up as the next failed open.
// Return: 0 when `path` was opened and `text` handed to it, -1 when it did not open.
int write_text(const char *path, const char *format, const char *text) {
    std::FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        return -1;
    }
    (void)std::fprintf(file, format, text);
    (void)std::fclose(file);
    return 0;
}

// Return: 0 when the export and direction files were opened and written, -1 otherwise.
int export_line(const GpioLine &line) {
    std::FILE *file = std::fopen(fan_config::kGpioExportPath, "w");
    if (file == nullptr) {
        return -1;
    }
    (void)std::fprintf(file, "%u\n", line.number);
    (void)std::fclose(file);
    return write_text(line.direction_path, "%s\n", line.direction);
}

// Return: 1 when the line's direction file reads "out", 0 otherwise (unreadable included).
int direction_is_out(const GpioLine &line) {
    std::FILE *file = std::fopen(line.direction_path, "r");
    if (file == nullptr) {
        return 0;
    }
    char text[fan_config::kDirectionReadSize] = {};
    const char *got = std::fgets(text, sizeof text, file);
    (void)std::fclose(file);
    if (got == nullptr) {
        return 0;
    }
    text[std::strcspn(text, "\n")] = '\0';
    return std::strcmp(text, fan_config::kDirectionOut) == 0 ? 1 : 0;
}

// A control line is in place only once its direction reads "out": a line
// that an interrupted set-up left exported as an input would otherwise be
// taken as set up by every later run, and never drive its fan. Such a line
// gets its direction again (it is exported already); the caller then gives
// it its initial level. A line in place is left exactly as found.
// Return: 1 when the line is in place, 0 when it is now exported as an output
// and needs its initial level, -1 when an open failed.
int prepare_output_line(const GpioLine &line) {
    if (line_in_place(line) == 0) {
        return export_line(line) != 0 ? -1 : 0;
    }
    if (direction_is_out(line) != 0) {
        return 1;
    }
    return write_text(line.direction_path, "%s\n", line.direction);
}

}  // namespace

BoardModel get_board_model(void) {
    std::FILE *entry = std::fopen(fan_config::kBoardModelPath, "r");
    if (entry == nullptr) {
        return kBoardUnknown;
    }
    char line[fan_config::kModelLineSize] = {};
    const char *got = std::fgets(line, sizeof line, entry);
    (void)std::fclose(entry);
    if (got == nullptr) {
        return kBoardUnknown;
    }
    if (line_names_model(line, fan_config::kSingleFanModel) != 0) {
        return kBoardSingleFan;
    }
    if (line_names_model(line, fan_config::kTwoFanModel) != 0) {
        return kBoardTwoFan;
    }
    return kBoardUnknown;
}

int init_fan_int_gpio(void) {
    if (line_in_place(kFanIntLine) != 0) {
        return 0;
    }
    return export_line(kFanIntLine);
}

int init_fan_max_gpio(unsigned value) {
    const int prepared = prepare_output_line(kFanMaxLine);
    if (prepared != 0) {
        return prepared > 0 ? 0 : -1;
    }
    if (value > 1U) {
        (void)std::fprintf(stderr, "ERROR: Invalid GPIO value %d.\n", static_cast<int>(value));
        return -1;
    }
    return write_text(kFanMaxLine.value_path, "%s",
                      value == 1U ? fan_config::kLevelHigh : fan_config::kLevelLow);
}

int init_fan_min_gpio(void) {
    const int prepared = prepare_output_line(kFanMinLine);
    if (prepared != 0) {
        return prepared > 0 ? 0 : -1;
    }
    return write_text(kFanMinLine.value_path, "%s", fan_config::kLevelHigh);
}
