// The query table and the status check that gridwatch runs.
#include "ups/status_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ups/ups_config.h"

QueryEntry QZSeriesCmd[2];

namespace {

// Return: the open lock-file handle, or -1.
int OpenLockFile() {
    // /var/lock is writable by everyone: never follow a link planted at the lock path.
    return open(ups_config::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(ups_config::kLockFileMode));
}

// Return: 0 once the lock is held, -1 when every try was refused (the caller goes on regardless).
int WaitForLock(int lock_fd) {
    for (int attempt = 0; attempt < ups_config::kLockTries; ++attempt) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        (void)std::fputs("gridwatch:LOCK WAIT\n", stderr);
        usleep(ups_config::kLockPollUs);
    }
    return -1;
}

}  // namespace

int InitQZSeriesCmd(QueryEntry *table) {
    for (int row = 0; row < 2; ++row) {
        table[row].index = row;
        std::memset(table[row].command, 0, sizeof table[row].command);
    }
    std::memcpy(table[ups_config::kStatusRow].command, "Q1\r", 3);
    table[ups_config::kStatusRow].command_length = 3;
    table[ups_config::kStatusRow].reply_length = ups_config::kStatusReplyLength;
    std::memcpy(table[ups_config::kChargeRow].command, "Bl ?\r", 5);
    table[ups_config::kChargeRow].command_length = 5;
    table[ups_config::kChargeRow].reply_length = ups_config::kChargeReplyLength;
    return 1;
}

int QueryUps(DeviceRecord *dev, const QueryEntry *entry, int expected) {
    for (int attempt = 0; attempt < ups_config::kQueryTries; ++attempt) {
        if (WriteCmdHIDUsb_Lib(dev->fd, entry->command, entry->command_length) == 0) {
            // command holds zeros after its bytes, so it prints as text with its CR.
            (void)std::fprintf(stderr, "Error : can't send command %.*s - retry(%d)!!\n",
                         static_cast<int>(sizeof entry->command), entry->command, attempt);
            continue;
        }
        const int got = GetReportHIDUsb_Lib(dev);
        if (got <= 0) {
            (void)std::fprintf(stderr, "Error : can't receive data - retry(%d)!!\n", attempt);
            continue;
        }
        if (got != expected) {
            (void)std::fprintf(stderr, "Data length mismatch - retry(%d)!!\n", attempt);
            continue;
        }
        return 0;
    }
    return 1;
}

int CheckUpsStatus(const char *path) {
    DeviceRecord dev;
    std::memset(&dev, 0, sizeof dev);

    const int fd = OpenHIDUsb_Lib(path);
    if (fd < 0) {
        (void)std::fprintf(stderr, "Error : can't open %s!!\n", path);
        return 1;
    }
    dev.fd = fd;

    // Both handles stay open until exit: closing the lock file would release the lock.
    const int lock_fd = OpenLockFile();
    if (lock_fd < 0) {
        (void)std::fprintf(stderr, "Error : can't open %s\n", ups_config::kLockPath);
        return 1;
    }
    // A lock still refused after the whole wait is not fatal: the report is still wanted.
    (void)WaitForLock(lock_fd);

    InitQZSeriesCmd(QZSeriesCmd);

    const QueryEntry *status = &QZSeriesCmd[ups_config::kStatusRow];
    if (QueryUps(&dev, status, status->reply_length) != 0) {
        return 1;
    }
    switch (dev.reply[ups_config::kUtilityFailPos]) {
    case '1':
        (void)std::fputs("STATUS : ONBATTERY\n", stdout);
        break;
    case '0':
        (void)std::fputs("STATUS : ONLINE\n", stdout);
        break;
    default:
        (void)std::fputs("STATUS : UNKNOWN\n", stdout);
        break;
    }

    const QueryEntry *charge = &QZSeriesCmd[ups_config::kChargeRow];
    if (QueryUps(&dev, charge, charge->reply_length) != 0) {
        return 1;
    }
    (void)std::fprintf(stdout, "BCHARGE : %.*s\n", static_cast<int>(sizeof dev.reply), dev.reply);
    return 0;
}
