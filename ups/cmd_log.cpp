// Time-stamped record of what the diagnostic console did, one entry per event.
#include "ups/cmd_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "ups/ups_config.h"

namespace {

// ctime_r needs at least 26 bytes: 24 characters, the line feed and the terminator.
constexpr int kTimeTextSize = 32;
constexpr int kEntryParts = 5;

// The console often runs as root in a directory that others can write: the
// log is never reached through a link, symbolic or hard (a second name of
// someone else's file), never waited on (a FIFO without a reader), never a
// device, and it never becomes the controlling terminal.
// Return: a handle on the log, a regular file open for appending, with its size in *size; or -1.
int OpenLog(off_t *size) {
    const int fd = open(ups_config::kCmdLogPath,
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(ups_config::kCmdLogMode));
    if (fd < 0) {
        return -1;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        (void)close(fd);
        return -1;
    }
    *size = info.st_size;
    return fd;
}

// An entry that would cross the file-size limit would be cut short there.
// Return: 1 when length more bytes fit below the limit, 0 otherwise.
int FitsSizeLimit(off_t size, size_t length) {
    rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1;
    }
    return static_cast<rlim_t>(size) + length <= limit.rlim_cur ? 1 : 0;
}

// A write cut short (a full file system) leaves the start of an entry. It is
// cut off again unless another run's entry has followed it; the bytes before
// it are never touched.
// Return: 1 when the file ends where it did before the entry, 0 otherwise.
int TakeBackPartEntry(int log, size_t written) {
    const off_t end = lseek(log, 0, SEEK_CUR);
    struct stat info = {};
    if (end < 0 || fstat(log, &info) != 0 || info.st_size != end || static_cast<size_t>(end) < written) {
        return 0;
    }
    return ftruncate(log, end - static_cast<off_t>(written)) == 0 ? 1 : 0;
}

// Return: an iovec over the text, terminator left out.
iovec Part(const char *text) {
    // writev only reads through iov_base.
    return iovec{const_cast<char *>(text), std::strlen(text)};
}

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

    off_t size = 0;
    const int log = OpenLog(&size);
    if (log < 0) {
        return -1;
    }
    // Written as given, never through a format: a typed command may hold '%'.
    // One call, so the entry lands whole at the end even if another run appends too.
    const iovec entry[kEntryParts] = {Part("\n"), Part(when), Part(message), Part(detail), Part("\n")};
    const size_t length =
        entry[0].iov_len + entry[1].iov_len + entry[2].iov_len + entry[3].iov_len + entry[4].iov_len;
    // An entry is written whole or not at all: one that can't fit below the
    // size limit is dropped, and what a short write left of one is taken back.
    if (FitsSizeLimit(size, length) == 1) {
        const ssize_t written = writev(log, entry, kEntryParts);
        if (written > 0 && static_cast<size_t>(written) < length) {
            (void)TakeBackPartEntry(log, static_cast<size_t>(written));
        }
    }
    (void)close(log);
    return 1;
}
