// The fan tools' lock file: one run at a time sets up and switches the lines.
#include "fan/fan_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "fan/fan_config.h"

extern "C" {
// The alarm only has to interrupt a blocked flock; the wait loop decides.
static void wake_lock_wait(int) {}
}

namespace {

// Return: the monotonic clock in microseconds, or -1 when it can't be read.
long long monotonic_us(void) {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A blocking flock, woken by SIGALRM at the deadline and every tick after it
// (a tick also covers an alarm that lands just before the flock blocks); any
// other signal's wake-up only sends it back to wait.
// Return: 0 when the lock is held, -1 when the wait ran out or flock failed.
int wait_for_lock(int fd) {
    const long long start = monotonic_us();
    if (start < 0) {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
    }
    const struct itimerval alarm_at = {{0, fan_config::kLockTickUs}, {fan_config::kLockWaitS, 0}};
    if (setitimer(ITIMER_REAL, &alarm_at, nullptr) != 0) {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
    }
    const long long end = start + fan_config::kLockWaitS * 1000000LL;
    int held = -1;
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) {
            held = 0;
            break;
        }
        const int woken = errno == EINTR ? 1 : 0;
        const long long now = monotonic_us();
        if (woken == 0 || now < 0 || now >= end) {
            break;
        }
    }
    const struct itimerval off = {};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    return held;
}

}  // namespace

int hold_fan_lock(void) {
    // /var/lock is writable by everyone: never follow a link planted at the lock path.
    const int fd = open(fan_config::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(fan_config::kLockFileMode));
    if (fd < 0) {
        return -1;
    }
    // The alarm must reach the wait, whatever the parent left blocked or ignored,
    // and must not restart the flock it interrupts (no SA_RESTART).
    struct sigaction wake {};
    wake.sa_handler = wake_lock_wait;
    (void)sigemptyset(&wake.sa_mask);
    struct sigaction before {};
    sigset_t alarm_only;
    sigset_t mask_before;
    (void)sigemptyset(&alarm_only);
    (void)sigaddset(&alarm_only, SIGALRM);
    int held = -1;
    if (sigaction(SIGALRM, &wake, &before) == 0) {
        if (sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_before) == 0) {
            held = wait_for_lock(fd);
            (void)sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        }
        (void)sigaction(SIGALRM, &before, nullptr);
    }
    if (held != 0) {
        (void)close(fd);
        return -1;
    }
    // The handle stays open until exit: closing it would release the lock.
    return 0;
}
