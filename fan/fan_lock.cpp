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

// Only a regular file that this user owns is the lock: anything else at the
// path (a FIFO would block the open, a link could point anywhere) is no lock.
// O_NONBLOCK keeps the open itself from waiting on whatever is there.
// Return: the lock file's handle, or -1 when no lock file of ours can be opened.
int open_lock_file(void) {
    const int fd = open(fan_config::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(fan_config::kLockFileMode));
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    // The effective user as the kernel handed it to this process at exec,
    // which the tools never change: no call needed to ask for it.
    const uid_t self = static_cast<uid_t>(getauxval(AT_EUID));
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != self ||
        ((info.st_mode & 07777U & ~fan_config::kLockFileMode) != 0U &&
         fchmod(fd, static_cast<mode_t>(fan_config::kLockFileMode)) != 0)) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Polls instead of blocking in flock, so that the wait needs no timer and no
// signal; its end is a point on the monotonic clock, which neither a signal
// nor the length of a sleep can move.
// Return: 0 when the lock is held, kLockBusy when the wait ran out, kLockFailed when a call failed.
int wait_for_lock(int fd) {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return kLockFailed;
    }
    const long long end = timespec_ns(now) + fan_config::kLockWaitNs;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return kLockFailed;
        }
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
            return kLockFailed;
        }
        const long long now_ns = timespec_ns(now);
        if (now_ns >= end) {
            return kLockBusy;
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
    const int fd = open_lock_file();
    if (fd < 0) {
        return kLockNotOpened;
    }
    const int held = wait_for_lock(fd);
    if (held != 0) {
        (void)close(fd);
        return held;
    }
    // The handle stays open until release_fan_lock or exit: closing it releases the lock.
    g_lock_fd = fd;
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
