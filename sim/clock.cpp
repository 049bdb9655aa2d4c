// The fake clock: sleeps return at once and advance it; the time calls
// answer the sandbox's epoch second plus the time slept.

#include "sim/sim_internal.h"

namespace appliance {

namespace {

void slept(long long us) {
    if (!g.realtime) g.slept_us += us;
    trace("sleep %lld", us);
}

long long now_seconds() { return g.clock_base + g.slept_us / 1000000; }

// The time calls come with a plain and, on 32-bit targets, a 64-bit time
// layout; these serve both. `next` is the real call of the same layout.

template <typename Timespec>
int do_nanosleep(const Timespec *req, Timespec *rem, int (*next)(const Timespec *, Timespec *)) {
    if (!st().on) return next(req, rem);
    if (g.realtime) {
        slept(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
        return next(req, rem);
    }
    slept(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

// The fake clock stands in for the real-time clock only: the monotonic
// clock runs on in real time. A sleep measured on any other clock is
// therefore real, for a length or to an absolute time alike, so that a
// program that sleeps and then reads that clock sees the time pass, as on
// the kernel. Both kinds are traced with the length they sleep.
template <typename Timespec>
int do_clock_nanosleep(clockid_t clk, int flags, const Timespec *req, Timespec *rem,
                       int (*next)(clockid_t, int, const Timespec *, Timespec *)) {
    if (!st().on) return next(clk, flags, req, rem);
    if (clk != CLOCK_REALTIME) {
        long long ns = static_cast<long long>(req->tv_sec) * 1000000000LL + req->tv_nsec;
        if (flags & TIMER_ABSTIME) {
            struct timespec now {};
            syscall(SYS_clock_gettime, clk, &now);
            ns -= static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
            if (ns < 0) ns = 0;
        }
        trace("sleep %lld", ns / 1000);
        return next(clk, flags, req, rem);
    }
    if (flags & TIMER_ABSTIME) return next(clk, flags, req, rem);
    if (g.realtime) {
        slept(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
        return next(clk, flags, req, rem);
    }
    slept(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

template <typename Time>
Time do_time(Time *out, Time (*next)(Time *)) {
    if (st().on && g.clock_set) {
        Time t = static_cast<Time>(now_seconds());
        if (out) *out = t;
        return t;
    }
    return next(out);
}

template <typename Timeval>
int do_gettimeofday(Timeval *tv, void *tz, int (*next)(Timeval *, void *)) {
    if (st().on && g.clock_set) {
        tv->tv_sec = static_cast<decltype(tv->tv_sec)>(now_seconds());
        tv->tv_usec = static_cast<decltype(tv->tv_usec)>(g.slept_us % 1000000);
        return 0;
    }
    return next(tv, tz);
}

template <typename Timespec>
int do_clock_gettime(clockid_t clk, Timespec *ts, int (*next)(clockid_t, Timespec *)) {
    if (st().on && g.clock_set && clk == CLOCK_REALTIME) {
        ts->tv_sec = static_cast<decltype(ts->tv_sec)>(now_seconds());
        ts->tv_nsec = static_cast<decltype(ts->tv_nsec)>(g.slept_us % 1000000) * 1000;
        return 0;
    }
    return next(clk, ts);
}

#ifdef SIM_TIME64_NAMES
// The C library's layouts for 64-bit time on a 32-bit target.
struct Timespec64 {
    __time64_t tv_sec;
#if __BYTE_ORDER == __BIG_ENDIAN
    int32_t pad;
    long tv_nsec;
#else
    long tv_nsec;
    int32_t pad;
#endif
};
static_assert(sizeof(Timespec64) == 16, "64-bit timespec");

struct Timeval64 {
    __time64_t tv_sec;
    __suseconds64_t tv_usec;
};
static_assert(sizeof(Timeval64) == 16, "64-bit timeval");

#endif

}  // namespace

long long monotonic_ns() {
    struct timespec ts {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void load_clock() {
    char path[PATH_MAX + 16];
    char buf[64];
    snprintf(path, sizeof path, "%s/realtime", g.root);
    g.realtime = path_exists(path);
    snprintf(path, sizeof path, "%s/clock", g.root);
    g.clock_set = slurp(path, buf, sizeof buf) > 0;
    if (g.clock_set) g.clock_base = atoll(buf);
}

}  // namespace appliance

// ---------------------------------------------------------------- interposed

using namespace appliance;

extern "C" {

unsigned int sleep(unsigned int s) {
    using sleep_fn = unsigned int (*)(unsigned int);
    REAL("sleep", sleep_fn);
    if (!st().on) return real_fn(s);
    slept(static_cast<long long>(s) * 1000000);
    return g.realtime ? real_fn(s) : 0;
}

int usleep(useconds_t us) {
    using usleep_fn = int (*)(useconds_t);
    REAL("usleep", usleep_fn);
    if (!st().on) return real_fn(us);
    slept(us);
    return g.realtime ? real_fn(us) : 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
    REAL("nanosleep", nanosleep_fn);
    return do_nanosleep(req, rem, real_fn);
}

int clock_nanosleep(clockid_t clk, int flags, const struct timespec *req, struct timespec *rem) {
    using cns_fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
    REAL("clock_nanosleep", cns_fn);
    return do_clock_nanosleep(clk, flags, req, rem, real_fn);
}

time_t time(time_t *out) {
    using time_fn = time_t (*)(time_t *);
    REAL("time", time_fn);
    return do_time(out, real_fn);
}

int gettimeofday(struct timeval *tv, void *tz) {
    using gtod_fn = int (*)(struct timeval *, void *);
    REAL("gettimeofday", gtod_fn);
    return do_gettimeofday(tv, tz, real_fn);
}

int clock_gettime(clockid_t clk, struct timespec *ts) {
    using cgt_fn = int (*)(clockid_t, struct timespec *);
    REAL("clock_gettime", cgt_fn);
    return do_clock_gettime(clk, ts, real_fn);
}

#ifdef SIM_TIME64_NAMES
// What programs built with 64-bit time call in place of the calls above.

int __nanosleep64(const Timespec64 *req, Timespec64 *rem) {
    using nanosleep_fn = int (*)(const Timespec64 *, Timespec64 *);
    REAL("__nanosleep64", nanosleep_fn);
    return do_nanosleep(req, rem, real_fn);
}

int __clock_nanosleep_time64(clockid_t clk, int flags, const Timespec64 *req, Timespec64 *rem) {
    using cns_fn = int (*)(clockid_t, int, const Timespec64 *, Timespec64 *);
    REAL("__clock_nanosleep_time64", cns_fn);
    return do_clock_nanosleep(clk, flags, req, rem, real_fn);
}

__time64_t __time64(__time64_t *out) {
    using time_fn = __time64_t (*)(__time64_t *);
    REAL("__time64", time_fn);
    return do_time(out, real_fn);
}

int __gettimeofday64(Timeval64 *tv, void *tz) {
    using gtod_fn = int (*)(Timeval64 *, void *);
    REAL("__gettimeofday64", gtod_fn);
    return do_gettimeofday(tv, tz, real_fn);
}

int __clock_gettime64(clockid_t clk, Timespec64 *ts) {
    using cgt_fn = int (*)(clockid_t, Timespec64 *);
    REAL("__clock_gettime64", cgt_fn);
    return do_clock_gettime(clk, ts, real_fn);
}
#endif

}  // extern "C"
