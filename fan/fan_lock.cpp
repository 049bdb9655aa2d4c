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

// The held lock's handle, open from hold_fan_lock until release_fan_lock or exit.
int g_lock_fd = -1;

// Return: the monotonic clock in microseconds, or -1 when it can't be read.
long long monotonic_us(void) {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Return: `t` in microseconds.
long long timeval_us(const struct timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Return: `us` microseconds as a timeval.
struct timeval us_timeval(long long us) {
    struct timeval t {};
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return t;
}

// The caller's own real-time timer (an alarm() inherited across exec, say)
// shares ITIMER_REAL with the wait: the wait never outlasts it, and gives
// back what remains of it, or its signal when it ran out meanwhile.
struct CallerTimer {
    struct itimerval before;   // as the caller had it when the wait began
    int armed;                 // 1 when the caller's timer was running
};

// Arms the wait's alarm: first at the deadline (or at the caller's own
// expiry, when that comes sooner), then every tick, so that an alarm that
// lands just before the flock blocks is followed by another.
// Return: the wait's length in microseconds, or -1 when the timer can't be set.
long long arm_wait(CallerTimer *caller) {
    long long wait_us = fan_config::kLockWaitS * 1000000LL;
    struct itimerval alarm_at = {{0, fan_config::kLockTickUs}, us_timeval(wait_us)};
    if (setitimer(ITIMER_REAL, &alarm_at, &caller->before) != 0) {
        return -1;
    }
    const long long caller_us = timeval_us(caller->before.it_value);
    caller->armed = caller_us > 0 ? 1 : 0;
    if (caller->armed != 0 && caller_us < wait_us) {
        wait_us = caller_us;
        alarm_at.it_value = us_timeval(wait_us);
        (void)setitimer(ITIMER_REAL, &alarm_at, nullptr);
    }
    return wait_us;
}

// Return: 1 when the caller's timer ran out during the wait (its signal is
// then still owed), 0 otherwise; the timer holds what remains of it.
int disarm_wait(const CallerTimer &caller, long long waited_us) {
    const struct itimerval off = {};
    if (caller.armed == 0) {
        (void)setitimer(ITIMER_REAL, &off, nullptr);
        return 0;
    }
    const long long left_us = timeval_us(caller.before.it_value) - waited_us;
    struct itimerval rest = caller.before;
    if (left_us > 0) {
        rest.it_value = us_timeval(left_us);
        (void)setitimer(ITIMER_REAL, &rest, nullptr);
        return 0;
    }
    // Ran out: a periodic timer goes on from its next period.
    rest.it_value = caller.before.it_interval;
    (void)setitimer(ITIMER_REAL, timeval_us(rest.it_value) > 0 ? &rest : &off, nullptr);
    return 1;
}

// A blocking flock, woken by SIGALRM at the deadline and every tick after
// it; any other signal's wake-up only sends it back to wait.
// Return: 0 when the lock is held, -1 when the wait ran out or flock failed;
// *owed is 1 when the caller's own timer ran out during the wait.
int wait_for_lock(int fd, int *owed) {
    *owed = 0;
    const long long start = monotonic_us();
    if (start < 0) {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
    }
    CallerTimer caller = {};
    const long long wait_us = arm_wait(&caller);
    if (wait_us < 0) {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
    }
    const long long end = start + wait_us;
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
    const long long now = monotonic_us();
    *owed = disarm_wait(caller, now < 0 ? wait_us : now - start);
    return held;
}

// /var/lock is writable by everyone: the file is the fan tools' alone
// (mode 0600) and a link planted at its path is never followed. Where the
// kernel refuses to create-open a file that someone else owns there
// (fs.protected_regular) or the directory is read-only, the file that is
// there still serves: a read-only handle can hold the lock.
// Return: the lock file's handle, or -1 when it can't be opened.
int open_lock_file(void) {
    const int fd = open(fan_config::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(fan_config::kLockFileMode));
    if (fd >= 0 || (errno != EACCES && errno != EROFS)) {
        return fd;
    }
    return open(fan_config::kLockPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int hold_fan_lock(void) {
    const int fd = open_lock_file();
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
    int owed = 0;
    if (sigaction(SIGALRM, &wake, &before) == 0) {
        if (sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_before) == 0) {
            held = wait_for_lock(fd, &owed);
            (void)sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        }
        (void)sigaction(SIGALRM, &before, nullptr);
    }
    // The caller's alarm that fell due during the wait is delivered now, to
    // the caller's own action and mask, as if no wait had borrowed the timer.
    if (owed != 0) {
        (void)raise(SIGALRM);
    }
    if (held != 0) {
        (void)close(fd);
        return -1;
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
