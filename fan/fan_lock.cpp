// The fan tools' lock file: one run at a time sets up and switches the lines.
#include "fan/fan_lock.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fan/fan_config.h"

namespace {

// The held lock's handle, open from hold_fan_lock until release_fan_lock or exit.
int g_lock_fd = -1;

constexpr long long kNsPerS = 1000000000LL;

// Return: `t` in nanoseconds.
long long timespec_ns(const struct timespec &t) {
    return static_cast<long long>(t.tv_sec) * kNsPerS + t.tv_nsec;
}

// Only a regular file that this user owns, under no other name, is the
// lock: anything else at the path (a FIFO would block the open, a symbolic
// link could point anywhere, a hard link is some other file whose mode the
// fchmod would narrow) is no lock. O_NONBLOCK keeps the open itself from
// waiting on whatever is there.
// Return: the lock file's handle, its status in `info`, or -1 when no lock file of ours
// can be opened.
int open_lock_file(struct stat &info) {
    const int fd = open(fan_config::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(fan_config::kLockFileMode));
    if (fd < 0) {
        return -1;
    }
    // The effective user as the kernel handed it to this process at exec,
    // which the tools never change: no call needed to ask for it.
    const uid_t self = static_cast<uid_t>(getauxval(AT_EUID));
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != self || info.st_nlink != 1 ||
        ((info.st_mode & 07777U & ~fan_config::kLockFileMode) != 0U &&
         fchmod(fd, static_cast<mode_t>(fan_config::kLockFileMode)) != 0)) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// A lock taken on a file that is no longer at the path (removed, or
// replaced, by hand while the holder ran) serialises nothing: the next run
// opens whatever the path names now and takes its lock at once.
// Return: 1 when the path still names the file `held` (as opened), 0 when it names another
// file or none, -1 when a look failed.
int lock_file_in_place(const struct stat &held) {
    struct stat named {};
    if (lstat(fan_config::kLockPath, &named) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? 1 : 0;
}

// Polls instead of blocking in flock, so that the wait needs no timer and no
// signal; its end is a point on the monotonic clock, which neither a signal
// nor the length of a sleep can move. A lock file found gone from the path
// once locked is let go, and the file at the path now is opened and tried,
// within the same wait.
// Return: the handle of the locked file (kept open), or kLockBusy when the wait ran out,
// kLockNotOpened when no lock file could be opened again, kLockFailed when a call failed.
int wait_for_lock(int fd, struct stat &info) {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        (void)close(fd);
        return kLockFailed;
    }
    const long long end = timespec_ns(now) + fan_config::kLockWaitNs;
    for (;;) {
        // A stale file is tried again at once: its replacement is likely free.
        int stale = 0;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const int in_place = lock_file_in_place(info);
            if (in_place > 0) {
                return fd;
            }
            (void)close(fd);
            if (in_place < 0) {
                return kLockFailed;
            }
            fd = open_lock_file(info);
            if (fd < 0) {
                return kLockNotOpened;
            }
            stale = 1;
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            (void)close(fd);
            return kLockFailed;
        }
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
            (void)close(fd);
            return kLockFailed;
        }
        const long long now_ns = timespec_ns(now);
        if (now_ns >= end) {
            (void)close(fd);
            return kLockBusy;
        }
        if (stale != 0) {
            continue;
        }
        const long long next_ns = now_ns + fan_config::kLockStepNs < end ? now_ns + fan_config::kLockStepNs : end;
        struct timespec next {};
        next.tv_sec = static_cast<time_t>(next_ns / kNsPerS);
        next.tv_nsec = static_cast<long>(next_ns % kNsPerS);
        // An interrupted sleep only brings the next try forward.
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace

int hold_fan_lock(void) {
    struct stat info {};
    const int fd = open_lock_file(info);
    if (fd < 0) {
        return kLockNotOpened;
    }
    const int held = wait_for_lock(fd, info);
    if (held < 0) {
        return held;
    }
    // The handle stays open until release_fan_lock or exit: closing it releases the lock.
    g_lock_fd = held;
    return 0;
}

int release_fan_lock(void) {
    if (g_lock_fd < 0) {
        return 0;
    }
    const int fd = g_lock_fd;
    g_lock_fd = -1;
    return close(fd) == 0 ? 0 : -1;
}

int print_lock_failure(int reason) {
    const char *message = "ERROR: Failed to take fan lock /run/fangpio.lock.\n";
    if (reason == kLockBusy) {
        message = "ERROR: Fan lock /run/fangpio.lock is held by another run.\n";
    } else if (reason == kLockNotOpened) {
        message = "ERROR: Failed to open fan lock /run/fangpio.lock.\n";
    }
    (void)std::fputs(message, stderr);
    return 0;
}
