// Time-stamped record of what the diagnostic console did, one entry per event.
#include "ups/cmd_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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
// Return: a handle on the log, a regular file open for appending; or -1.
int OpenLog() {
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
    return fd;
}

// Return: the monotonic clock in nanoseconds, or -1 when it can't be read.
long long MonotonicNs() {
    timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<long long>(now.tv_sec) * ups_config::kNsPerS + now.tv_nsec;
}

// Every console appends through this lock, so that the cut-back of one
// console's short entry can never take another's entry with it. Polled, not
// blocked on: whoever can read the log can lock it, and a holder that never
// lets go must not stop the console; its end is a point on the monotonic
// clock, which no signal moves.
// Return: 1 when the lock is held, 0 when the log can't be locked at all
// (a file system without locks), -1 when another holder kept it past the wait.
int LockLog(int log) {
    const long long start = MonotonicNs();
    for (;;) {
        if (flock(log, LOCK_EX | LOCK_NB) == 0) {
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return 0;
        }
        const long long now = MonotonicNs();
        if (start < 0 || now < 0 || now - start >= ups_config::kCmdLogLockWaitNs) {
            return -1;
        }
        long long next = now + ups_config::kCmdLogLockStepNs;
        if (next > start + ups_config::kCmdLogLockWaitNs) {
            next = start + ups_config::kCmdLogLockWaitNs;
        }
        timespec at = {};
        at.tv_sec = static_cast<time_t>(next / ups_config::kNsPerS);
        at.tv_nsec = static_cast<long>(next % ups_config::kNsPerS);
        // An interrupted sleep only brings the next try forward.
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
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
// cut off again unless something has followed it (a writer that does not
// take the log's lock); the bytes before it are never touched.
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

    const int log = OpenLog();
    if (log < 0) {
        return -1;
    }
    // An entry that can't have the lock is dropped whole, as one that can't fit.
    struct stat info = {};
    if (LockLog(log) < 0 || fstat(log, &info) != 0) {
        (void)close(log);
        return 1;
    }
    // Written as given, never through a format: a typed command may hold '%'.
    // One call, so the entry lands whole at the end even if another run appends too.
    const iovec entry[kEntryParts] = {Part("\n"), Part(when), Part(message), Part(detail), Part("\n")};
    const size_t length =
        entry[0].iov_len + entry[1].iov_len + entry[2].iov_len + entry[3].iov_len + entry[4].iov_len;
    // An entry is written whole or not at all: one that can't fit below the
    // size limit is dropped, and what a short write left of one is taken back.
    if (FitsSizeLimit(info.st_size, length) == 1) {
        const ssize_t written = writev(log, entry, kEntryParts);
        if (written > 0 && static_cast<size_t>(written) < length) {
            (void)TakeBackPartEntry(log, static_cast<size_t>(written));
        }
    }
    // The close lets go of the lock.
    (void)close(log);
    return 1;
}
