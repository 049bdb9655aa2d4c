// The interposed file and device calls: each maps its path into the
// sandbox, counts and injects faults, traces, and hands device handles to
// their model.

#include "sim/sim_internal.h"

namespace appliance {

namespace {

// Paths map_path does not take go to the real open unchanged and are handed to disk_opened; mapped
// paths get fault injection, a trace line and, below kMaxFds, an entry in g.fds that later reads,
// ioctls, flocks and closes look up.
int do_open(const char *path, int flags, mode_t mode, int (*next)(const char *, int, mode_t)) {
    char mapped[PATH_MAX];
    if (!map_path(path, mapped, sizeof mapped)) {
        // Only an open that can write reaches the own-open pause point: O_RDONLY skips it,
        // O_WRONLY and O_RDWR pass it.
        if ((flags & O_ACCMODE) != O_RDONLY) pause_at(kPauseOwnOpen);
        const int fd = next(path, flags, mode);
        // errno is saved across disk_opened so the caller sees the real open's error, not whatever
        // the bookkeeping leaves.
        const int err = errno;
        disk_opened(fd, flags);
        errno = err;
        return fd;
    }
    char ftext[256];
    open_flags_text(flags, ftext, sizeof ftext);
    char mtext[32] = "";
    // The mode is traced only with O_CREAT, as four octal digits: mode 0644 gives " mode=0644".
    if (flags & O_CREAT) snprintf(mtext, sizeof mtext, " mode=%04o", mode);
    // The fault is decided before the real open, so an injected error leaves no file created and
    // nothing opened.
    if (int err = fault_for(kOpen, path)) {
        trace("open %s %s%s = -1 %s (injected)", path, ftext, mtext, err_name(err));
        return fail(err);
    }
    // The real open gets the sandbox path; every trace line shows the path the program asked for.
    int fd = next(mapped, flags, mode);
    int err = errno;
    if (fd < 0) {
        trace("open %s %s%s = -1 %s", path, ftext, mtext, err_name(err));
        errno = err;
        return fd;
    }
    trace("open %s %s%s = 0", path, ftext, mtext);
    if (fd < kMaxFds) {
        FdEntry &e = g.fds[fd];
        e.kind = FdKind::Plain;
        e.flags = flags;
        e.dev = -1;
        // The program's own path is stored, so later path= fault rules and traces match what it
        // opened, not the sandbox path.
        snprintf(e.path, sizeof e.path, "%s", path);
        // Only paths under /dev/usb/ are tried as devices; a negative index from load_device
        // leaves the handle Plain with dev -1.
        if (strncmp(path, "/dev/usb/", 9) == 0) {
            int dev = load_device(path, mapped);
            if (dev >= 0) {
                e.kind = FdKind::Hiddev;
                e.dev = dev;
                // A new handle's queue starts empty.
                e.taken = g.devices[dev].queued;
            }
        }
    }
    return fd;
}

int next_open(const char *path, int flags, mode_t mode) {
    REAL("open", open_fn);
    return real_fn(path, flags, mode);
}

int next_open64(const char *path, int flags, mode_t mode) {
    REAL("open64", open_fn);
    return real_fn(path, flags, mode);
}

// The third argument exists only when O_CREAT or O_TMPFILE is set, so it is read only then;
// otherwise the mode is 0.
mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Unmapped paths go to the real call untraced and uncounted; name only picks the word in the
// trace, so stat64 and the 64-bit-time variants still trace as stat or lstat.
int do_stat(const char *path, struct stat *sb, stat_fn next, const char *name) {
    char mapped[PATH_MAX];
    if (!map_path(path, mapped, sizeof mapped)) return next(path, sb);
    if (int err = fault_for(kStat, path)) {
        trace("%s %s = -1 %s (injected)", name, path, err_name(err));
        return fail(err);
    }
    int r = next(mapped, sb);
    int err = errno;
    if (r == 0) trace("%s %s = 0", name, path);
    else trace("%s %s = -1 %s", name, path, err_name(err));
    errno = err;
    return r;
}

// An injected fault returns nullptr with errno set, as fopen reports failure by a null stream
// rather than -1.
FILE *do_fopen(const char *path, const char *mode, fopen_fn next) {
    char mapped[PATH_MAX];
    if (!map_path(path, mapped, sizeof mapped)) return next(path, mode);
    if (int err = fault_for(kFopen, path)) {
        trace("fopen %s %s = -1 %s (injected)", path, mode, err_name(err));
        errno = err;
        return nullptr;
    }
    FILE *f = nullptr;
    // When writes(mode) holds for a GPIO path, gpio_fopen serves the open instead of the real
    // fopen.
    if (writes(mode) && strncmp(path, "/sys/class/gpio/", 16) == 0) {
        f = gpio_fopen(path, mapped, mode);
    } else {
        // A read sees the line as one whole write left it, never a write
        // half done by another process.
        const bool gpio = strncmp(path, "/sys/class/gpio/", 16) == 0;
        // For a GPIO path the input refresh and the real fopen both run under kernel_lock; other
        // paths keep lock at -1, which is still handed to kernel_unlock.
        int lock = gpio ? kernel_lock() : -1;
        if (gpio) gpio_refresh_input(path, mapped);
        f = next(mapped, mode);
        // The fopen's errno is kept over kernel_unlock so a failed open reports its own error.
        int err = errno;
        kernel_unlock(lock);
        errno = err;
    }
    int err = errno;
    if (f) trace("fopen %s %s = 0", path, mode);
    else trace("fopen %s %s = -1 %s", path, mode, err_name(err));
    errno = err;
    return f;
}

// The stat buffer is only passed on, so one helper serves every layout.
int do_fstatat(int dirfd, const char *path, struct stat *sb, int flags, fstatat_fn next) {
    char mapped[PATH_MAX];
    // Only absolute paths are mapped: a relative one is resolved by the real call against dirfd
    // and passes through untouched, as does any absolute path map_path rejects.
    if (path[0] == '/' && map_path(path, mapped, sizeof mapped)) {
        if (int err = fault_for(kStat, path)) {
            trace("stat %s = -1 %s (injected)", path, err_name(err));
            return fail(err);
        }
        int r = next(dirfd, mapped, sb, flags);
        int err = errno;
        if (r == 0) trace("stat %s = 0", path);
        else trace("stat %s = -1 %s", path, err_name(err));
        errno = err;
        return r;
    }
    return next(dirfd, path, sb, flags);
}

int do_ioctl(int fd, unsigned long req, void *arg, ioctl_fn next) {
    // FIONREAD is taken before the descriptor table, for any descriptor, while the simulation is
    // on, and counts under its own call kind.
    if (st().on && req == FIONREAD) {
        // The fault is looked up with a null path, so only count-based fault lines, never path=
        // ones, can hit it.
        if (int err = fault_for(kFionread, nullptr)) return fail(err);
        // Must follow fault_for, which clears the phantom flag on each FIONREAD and sets it on a
        // PHANTOM hit.
        const bool phantom = fionread_phantom();
        pause_at(kPauseFionread);
        const int r = next(fd, req, arg);
        // A byte counted here that a read then does not find, as when
        // another reader of the terminal takes it first.
        if (r == 0 && phantom) ++*static_cast<int *>(arg);
        return r;
    }
    FdEntry *e = fd_entry(fd);
    if (!e) return next(fd, req, arg);
    // Looked up before the branch so a hiddev handle also counts an ioctl, with any injected error
    // left to hiddev_ioctl.
    int injected = fault_for(kIoctl, e->path);
    if (e->kind == FdKind::Hiddev) return hiddev_ioctl(g.devices[e->dev], req, arg, injected);
    // Known requests are traced by name, others in hex: an unnamed request 0x1234 traces as "ioctl
    // 0x1234".
    const char *name = ioctl_name(req);
    char head[64];
    if (name) snprintf(head, sizeof head, "ioctl %s", name);
    else snprintf(head, sizeof head, "ioctl 0x%lx", req);
    if (injected) {
        trace("%s = -1 %s (injected)", head, err_name(injected));
        return fail(injected);
    }
    int r = next(fd, req, arg);
    int err = errno;
    if (r < 0) trace("%s = -1 %s", head, err_name(err));
    else trace("%s = %d", head, r);
    errno = err;
    return r;
}

#ifdef SIM_TIME64_NAMES
// Only passed on to the C library, never looked into.
struct Stat64Time64;
#endif

}  // namespace



}  // namespace appliance

// ---------------------------------------------------------------- interposed

using namespace appliance;

extern "C" {

// Lets in-process tests point the simulation at a new sandbox.
void simappliance_reset(void) {
    // The trace descriptor is closed first, since the memset drops its number; after it every
    // count, fault, pause and table entry in g is zero until setup runs again.
    if (g.trace_fd >= 0) sys_close(g.trace_fd);
    memset(&g, 0, sizeof g);
    setup();
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode, next_open);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode, next_open64);
}

// These fortified entry points take no mode argument, so 0 is passed.
int __open_2(const char *path, int flags) { return do_open(path, flags, 0, next_open); }
int __open64_2(const char *path, int flags) { return do_open(path, flags, 0, next_open64); }

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    // An absolute path makes dirfd irrelevant, so it takes open's route; a relative one skips
    // mapping, faults and trace and is only paused and handed to disk_opened.
    if (path[0] == '/') return do_open(path, flags, mode, next_open);
    REAL("openat", openat_fn);
    if (st().on && (flags & O_ACCMODE) != O_RDONLY) pause_at(kPauseOwnOpen);
    const int fd = real_fn(dirfd, path, flags, mode);
    const int err = errno;
    disk_opened(fd, flags);
    errno = err;
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (path[0] == '/') return do_open(path, flags, mode, next_open64);
    REAL("openat64", openat_fn);
    if (st().on && (flags & O_ACCMODE) != O_RDONLY) pause_at(kPauseOwnOpen);
    const int fd = real_fn(dirfd, path, flags, mode);
    const int err = errno;
    disk_opened(fd, flags);
    errno = err;
    return fd;
}

FILE *fopen(const char *path, const char *mode) {
    REAL("fopen", fopen_fn);
    return do_fopen(path, mode, real_fn);
}

FILE *fopen64(const char *path, const char *mode) {
    REAL("fopen64", fopen_fn);
    return do_fopen(path, mode, real_fn);
}

int stat(const char *path, struct stat *sb) {
    REAL("stat", stat_fn);
    return do_stat(path, sb, real_fn, "stat");
}

int lstat(const char *path, struct stat *sb) {
    REAL("lstat", stat_fn);
    return do_stat(path, sb, real_fn, "lstat");
}

int stat64(const char *path, struct stat64 *sb) {
    using stat64_fn = int (*)(const char *, struct stat *);
    REAL("stat64", stat64_fn);
    // The pointer is only passed to the real stat64, which fills its own layout; the cast only
    // fits do_stat's signature, and the trace says stat.
    return do_stat(path, reinterpret_cast<struct stat *>(sb), real_fn, "stat");
}

int fstatat(int dirfd, const char *path, struct stat *sb, int flags) {
    REAL("fstatat", fstatat_fn);
    return do_fstatat(dirfd, path, sb, flags, real_fn);
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    // The optional argument is read as a single pointer whatever the request and passed on.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("ioctl", ioctl_fn);
    return do_ioctl(fd, req, arg, real_fn);
}

ssize_t read(int fd, void *buf, size_t n) {
    REAL("read", read_fn);
    // Only descriptors with a table entry are faulted and traced; plain ones then read the file,
    // hiddev handles read the device's event ring instead.
    FdEntry *e = fd_entry(fd);
    if (!e) return real_fn(fd, buf, n);
    if (int err = fault_for(kRead, e->path)) {
        trace("read %zu = -1 %s (injected)", n, err_name(err));
        return fail(err);
    }
    if (e->kind != FdKind::Hiddev) {
        ssize_t r = real_fn(fd, buf, n);
        trace("read %zu = %zd", n, r);
        return r;
    }
    Device &d = g.devices[e->dev];
    hiddev_deliver_due(d);
    // A buffer too small for one hiddev_event gets EINVAL; no partial record is returned.
    if (n < sizeof(struct hiddev_event)) {
        trace("read %zu = -1 EINVAL", n);
        return fail(EINVAL);
    }
    // queued and taken are running totals, not slots; the ring keeps only the last kMaxEvents, so
    // a reader further behind starts at the oldest kept event: were kMaxEvents 64, queued 100 and
    // taken 10 would start at 36.
    long long from = e->taken;
    if (d.queued - from > kMaxEvents) from = d.queued - kMaxEvents;
    if (d.queued == from) {
        // What was queued before an unplug is still read; then EIO.
        if (hiddev_unplugged(d)) {
            trace("read %zu = -1 EIO", n);
            return fail(EIO);
        }
        trace("read %zu = -1 EAGAIN", n);
        return fail(EAGAIN);
    }
    // Whole records only, and no more than are waiting: room for 3.5 records takes 3, or fewer if
    // fewer are queued.
    long long take = static_cast<long long>(n / sizeof(struct hiddev_event));
    if (take > d.queued - from) take = d.queued - from;
    // The caller's buffer may be any bytes: copied record by record.
    auto *out = static_cast<char *>(buf);
    for (long long i = 0; i < take; ++i)
        memcpy(out + i * static_cast<long long>(sizeof(struct hiddev_event)), &d.events[(from + i) % kMaxEvents],
               sizeof(struct hiddev_event));
    // Advancing taken only by what was copied leaves the rest for this handle's next read.
    e->taken = from + take;
    ssize_t r = static_cast<ssize_t>(take * sizeof(struct hiddev_event));
    trace("read %zu = %zd", n, r);
    return r;
}

int close(int fd) {
    REAL("close", close_fn);
    // Both marks are cleared before the real close, since after it the number may be handed to
    // another open.
    if (fd >= 0 && fd < kMaxFds) g.disk_fds[fd] = false;
    FdEntry *e = fd_entry(fd);
    if (e) {
        trace("close %s", e->path);
        e->kind = FdKind::None;
    }
    return real_fn(fd);
}

// Writes to the program's own files on a disk that fills up: as much as
// still fits goes in, as a full file system takes what it has room for;
// nothing fits: ENOSPC.
ssize_t writev(int fd, const struct iovec *iov, int count) {
    using writev_fn = ssize_t (*)(int, const struct iovec *, int);
    REAL("writev", writev_fn);
    // Only descriptors marked in disk_fds while the simulation is on are held to disk_free; others
    // write unchanged.
    if (fd < 0 || fd >= kMaxFds || !st().on || !g.disk_fds[fd]) return real_fn(fd, iov, count);
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    // A zero-length write passes through even with no room, so it never reports ENOSPC.
    if (total == 0) return real_fn(fd, iov, count);
    if (g.disk_free <= 0) return fail(ENOSPC);
    // At most 64 vectors are sent, each cut to the room left: disk_free 100 with two 60-byte
    // vectors sends 60 and 40 bytes.
    struct iovec fits[64];
    int n = 0;
    long long room = g.disk_free;
    for (int i = 0; i < count && n < 64 && room > 0; ++i) {
        fits[n] = iov[i];
        if (static_cast<long long>(fits[n].iov_len) > room) fits[n].iov_len = static_cast<size_t>(room);
        room -= static_cast<long long>(fits[n].iov_len);
        ++n;
    }
    const ssize_t r = real_fn(fd, fits, n);
    const int err = errno;
    // Only bytes the real call reports written come off disk_free.
    if (r > 0) g.disk_free -= r;
    // A short write, from the cut or from the real call, passes the short-write pause point.
    if (r >= 0 && static_cast<size_t>(r) < total) pause_at(kPauseShortWrite);
    errno = err;
    return r;
}

ssize_t write(int fd, const void *buf, size_t len) {
    struct iovec one = {const_cast<void *>(buf), len};
    using write_fn = ssize_t (*)(int, const void *, size_t);
    REAL("write", write_fn);
    // Marked descriptors go through writev as one vector so both share the disk accounting.
    if (fd < 0 || fd >= kMaxFds || !st().on || !g.disk_fds[fd]) return real_fn(fd, buf, len);
    return writev(fd, &one, 1);
}

// Cutting one of those files back gives its space back.
int ftruncate(int fd, off_t length) {
    using ftruncate_fn = int (*)(int, off_t);
    REAL("ftruncate", ftruncate_fn);
    // The size is read before truncating so freed bytes are credited: a 1000-byte file cut to 200
    // gives back 800, while growing a file takes nothing from disk_free.
    pause_at(kPauseFtruncate);
    struct stat sb {};
    const bool counted = fd >= 0 && fd < kMaxFds && st().on && g.disk_fds[fd] && fstat(fd, &sb) == 0;
    const int r = real_fn(fd, length);
    if (r == 0 && counted && sb.st_size > length) g.disk_free += sb.st_size - length;
    return r;
}

int ftruncate64(int fd, off64_t length) {
    using ftruncate64_fn = int (*)(int, off64_t);
    REAL("ftruncate64", ftruncate64_fn);
    pause_at(kPauseFtruncate);
    struct stat64 sb {};
    const bool counted = fd >= 0 && fd < kMaxFds && st().on && g.disk_fds[fd] && fstat64(fd, &sb) == 0;
    const int r = real_fn(fd, length);
    if (r == 0 && counted && sb.st_size > length) g.disk_free += sb.st_size - length;
    return r;
}

int flock(int fd, int op) {
    REAL("flock", flock_fn);
    FdEntry *e = fd_entry(fd);
    // Only descriptors with a table entry are traced, faulted or refused.
    if (!e) return real_fn(fd, op);
    char ops[64];
    // For the trace, LOCK_EX wins over LOCK_SH when both are set, and neither bit reads as
    // LOCK_UN.
    snprintf(ops, sizeof ops, "%s%s", (op & LOCK_EX) ? "LOCK_EX" : (op & LOCK_SH) ? "LOCK_SH" : "LOCK_UN",
             (op & LOCK_NB) ? "|LOCK_NB" : "");
    if (int err = fault_for(kFlock, e->path)) {
        trace("flock %s = -1 %s (injected)", ops, err_name(err));
        return fail(err);
    }
    // lock_refuse sets how many flock calls, counted over all table descriptors, get EWOULDBLOCK
    // before the real lock is tried: 2 refuses the first two and lets the third through, 0 refuses
    // none, a negative value refuses all.
    if (g.lock_refuse < 0 || g.lock_refused < g.lock_refuse) {
        ++g.lock_refused;
        trace("flock %s = -1 EWOULDBLOCK", ops);
        return fail(EWOULDBLOCK);
    }
    int r = real_fn(fd, op);
    int err = errno;
    if (r == 0) trace("flock %s = 0", ops);
    else trace("flock %s = -1 %s", ops, err_name(err));
    errno = err;
    return r;
}

#ifdef SIM_TIME64_NAMES
// What programs built with 64-bit time call in place of the calls above.
// The trace names the call the program's source makes.

int __stat64_time64(const char *path, Stat64Time64 *sb) {
    REAL("__stat64_time64", stat_fn);
    return do_stat(path, reinterpret_cast<struct stat *>(sb), real_fn, "stat");
}

int __lstat64_time64(const char *path, Stat64Time64 *sb) {
    REAL("__lstat64_time64", stat_fn);
    return do_stat(path, reinterpret_cast<struct stat *>(sb), real_fn, "lstat");
}

int __fstatat64_time64(int dirfd, const char *path, Stat64Time64 *sb, int flags) {
    REAL("__fstatat64_time64", fstatat_fn);
    return do_fstatat(dirfd, path, reinterpret_cast<struct stat *>(sb), flags, real_fn);
}

int __ioctl_time64(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("__ioctl_time64", ioctl_fn);
    return do_ioctl(fd, req, arg, real_fn);
}
#endif

}  // extern "C"
