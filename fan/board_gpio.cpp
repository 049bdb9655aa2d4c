// Board model detection and the one-time export of the fan GPIO lines.
#include "fan/board_gpio.h"

#include <sys/stat.h>

#include <cerrno>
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

// Only an absent file means that the line needs setting up. Any other
// failure to look (EIO, ENOMEM, ENFILE) says nothing about the line, and a
// set-up on such a doubt would put the starting level back over the level
// that a running fan has.
// Return: 1 when `path` exists, 0 when it is absent, -1 when its status can't be had.
int file_presence(const char *path) {
    struct stat info {};
    if (stat(path, &info) == 0) {
        return 1;
    }
    return errno == ENOENT ? 0 : -1;
}

// A line whose files are both there is not exported again, so that levels
// set by an earlier run survive.
// Return: 1 when both the direction and the value file exist, 0 when one is absent,
// -1 when a look failed.
int line_presence(const GpioLine &line) {
    const int direction = file_presence(line.direction_path);
    if (direction <= 0) {
        return direction;
    }
    return file_presence(line.value_path);
}

// sysfs takes the bytes when the stream is flushed at fclose, and refuses
// them there: a set-up that was refused must not count as done.
// Return: 0 when `path` opened and took `text`, -1 when it did not open or refused it.
int write_text(const char *path, const char *format, const char *text) {
    std::FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        return -1;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    const int written = std::fprintf(file, format, text);
    const int closed = std::fclose(file);
    return written < 0 || closed != 0 ? -1 : 0;
}

// The export's own outcome is not looked at: EBUSY only means that the line
// is there already, and the direction write that follows tells whether it is.
// Return: 0 when the export file was opened and written, -1 when it did not open.
int export_line(const GpioLine &line) {
    std::FILE *file = std::fopen(fan_config::kGpioExportPath, "w");
    if (file == nullptr) {
        return -1;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    (void)std::fprintf(file, "%u\n", line.number);
    (void)std::fclose(file);
    return 0;
}

// What one look at a control line found.
constexpr int kLineAbsent = 0;  // its direction or its value file is missing
constexpr int kLineNotOut = 1;  // exported, its direction reads other than "out"
constexpr int kLineOut = 2;     // exported as an output

// One open and read of the direction file both tells whether the line is
// exported (ENOENT: it is not) and reads its direction; any other failure
// is a look that failed. The value file's status is still asked for, since
// a line whose value file is missing needs setting up as well.
// Return: kLineAbsent, kLineNotOut or kLineOut, or -1 when a look failed.
int look_at_output_line(const GpioLine &line) {
    errno = 0;
    std::FILE *file = std::fopen(line.direction_path, "r");
    if (file == nullptr) {
        return errno == ENOENT ? kLineAbsent : -1;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    char text[fan_config::kDirectionReadSize] = {};
    const char *got = std::fgets(text, sizeof text, file);
    (void)std::fclose(file);
    if (got == nullptr) {
        return -1;
    }
    const int value = file_presence(line.value_path);
    if (value <= 0) {
        return value < 0 ? -1 : kLineAbsent;
    }
    text[std::strcspn(text, "\n")] = '\0';
    return std::strcmp(text, fan_config::kDirectionOut) == 0 ? kLineOut : kLineNotOut;
}

// A control line is in place only once its direction reads "out": a line
// that an interrupted set-up left exported as an input would otherwise be
// taken as set up by every later run, and never drive its fan. Such a line
// gets its direction again, without a second export. A line in place is
// left exactly as found.
// Return: 1 when the line is in place, 0 when it needs its direction (exported now
// if it was missing), -1 on failure.
int prepare_output_line(const GpioLine &line) {
    const int look = look_at_output_line(line);
    if (look < 0) {
        return -1;
    }
    if (look == kLineAbsent) {
        return export_line(line);
    }
    return look == kLineOut ? 1 : 0;
}

// "high" and "low" make the line an output already driven at that level, in
// one write: "out" followed by the level would drive it low in between, and
// a run stopped there would leave a starting-high fan off for good.
// Return: 0 when the line took its direction and starting level, -1 otherwise.
int drive_output_line(const GpioLine &line, unsigned level) {
    return write_text(line.direction_path, "%s\n",
                      level == 1U ? fan_config::kDirectionHigh : fan_config::kDirectionLow);
}

// Return: 1 when the line's value file reads 1, 0 when it reads anything else or can't be read.
int level_is_high(const GpioLine &line) {
    std::FILE *file = std::fopen(line.value_path, "r");
    if (file == nullptr) {
        return 0;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    const int level = std::fgetc(file);
    (void)std::fclose(file);
    return level == '1' ? 1 : 0;
}

// Lines 45 and 46 drive the two fans, and line 45 may start low only beside
// a line 46 known to drive 1. An unexported line 46 is no such line: the
// chip keeps driving it as it was, maybe at 0. So a line 46 that is absent,
// or an input, gets its own set-up here (export, then its starting 1),
// before line 45's level is chosen rather than after it; one in place is
// looked at. Whatever can't be looked at or set up leaves the doubt, settled
// towards a running fan.
// Return: 1 when line 46 is an output at 1, 0 when it may be low.
int fan_min_driven_high(void) {
    const int look = look_at_output_line(kFanMinLine);
    if (look < 0 || (look == kLineAbsent && export_line(kFanMinLine) != 0)) {
        return 0;
    }
    if (look != kLineOut) {
        return drive_output_line(kFanMinLine, 1U) == 0 ? 1 : 0;
    }
    return level_is_high(kFanMinLine);
}

}  // namespace

BoardModel get_board_model(void) {
    std::FILE *entry = std::fopen(fan_config::kBoardModelPath, "r");
    if (entry == nullptr) {
        return kBoardUnknown;
    }
    char buffer[fan_config::kStreamBufferSize];
    (void)std::setvbuf(entry, buffer, _IOFBF, sizeof buffer);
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
    const int present = line_presence(kFanIntLine);
    if (present != 0) {
        return present > 0 ? 0 : -1;
    }
    if (export_line(kFanIntLine) != 0) {
        return -1;
    }
    return write_text(kFanIntLine.direction_path, "%s\n", kFanIntLine.direction);
}

int init_fan_max_gpio(unsigned value) {
    const int prepared = prepare_output_line(kFanMaxLine);
    if (prepared != 0) {
        return prepared > 0 ? 0 : -1;
    }
    if (value > 1U) {
        // No level to drive: the line is left an output, as before the level write.
        if (write_text(kFanMaxLine.direction_path, "%s\n", kFanMaxLine.direction) != 0) {
            return -1;
        }
        (void)std::fprintf(stderr, "ERROR: Invalid GPIO value %d.\n", static_cast<int>(value));
        return -1;
    }
    // Only the two-fan board starts line 45 at 0: a line 45 set up at 0
    // beside a line 46 at 0 would stop both fans. Line 46 always starts at
    // 1, so only line 45 needs this.
    if (value == 0U && fan_min_driven_high() == 0) {
        value = 1U;
    }
    return drive_output_line(kFanMaxLine, value);
}

int init_fan_min_gpio(void) {
    const int prepared = prepare_output_line(kFanMinLine);
    if (prepared != 0) {
        return prepared > 0 ? 0 : -1;
    }
    return drive_output_line(kFanMinLine, 1U);
}

int check_fan_line(unsigned number) {
    if (number == fan_config::kFanIntGpio) {
        return line_presence(kFanIntLine);
    }
    const int look = look_at_output_line(number == fan_config::kFanMaxGpio ? kFanMaxLine : kFanMinLine);
    return look < 0 ? -1 : (look == kLineOut ? 1 : 0);
}
