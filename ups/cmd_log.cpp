// Time-stamped record of what the diagnostic console did, one entry per event.
#include "ups/cmd_log.h"

#include <cstdio>
#include <ctime>

#include "ups/ups_config.h"

namespace {

// ctime_r needs at least 26 bytes: 24 characters, the line feed and the terminator.
constexpr int kTimeTextSize = 32;

}  // namespace

int WriteCmdLog(const char *message, const char *detail) {
    // The time is read before the open so an entry dates the event, not the disk.
    const time_t now = time(nullptr);
    char when[kTimeTextSize] = {};
    if (ctime_r(&now, when) == nullptr) {
        // A time past what ctime can render still gets its line, just empty.
        when[0] = '\n';
        when[1] = '\0';
    }

    FILE *log = fopen(ups_config::kCmdLogPath, "a");
    if (log == nullptr) {
        return -1;
    }
    // fputs, never a format: a typed command may hold '%'.
    (void)fputc('\n', log);
    (void)fputs(when, log);
    (void)fputs(message, log);
    (void)fputs(detail, log);
    (void)fputc('\n', log);
    (void)fclose(log);
    return 1;
}
