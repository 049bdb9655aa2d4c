// The simulation's state, its own raw file work and its set-up from the
// sandbox named by SIM_ROOT.

#include "sim/sim_internal.h"

namespace appliance {

int sys_open(const char *path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
ssize_t sys_read(int fd, void *buf, size_t n) { return syscall(SYS_read, fd, buf, n); }
ssize_t sys_write(int fd, const void *buf, size_t n) { return syscall(SYS_write, fd, buf, n); }
int sys_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

int slurp(const char *path, char *buf, size_t cap) {
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got + 1 < cap) {
        ssize_t n = sys_read(fd, buf + got, cap - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    sys_close(fd);
    return static_cast<int>(got);
}

int spit(const char *path, const char *data, size_t n) {
    // Written aside and renamed into place: a reader in another process
    // sees the old content or the new, never a file cut short.
    char tmp[PATH_MAX + 64];
    if (!temp_name(tmp, sizeof tmp)) return -1;
    int fd = sys_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t w = sys_write(fd, data, n);
    sys_close(fd);
    if (w != static_cast<ssize_t>(n) || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

bool temp_name(char *out, size_t cap) {
    static unsigned serial;
    int w = snprintf(out, cap, "%s/.tmp.%d.%u", g.root, static_cast<int>(getpid()), ++serial);
    return w > 0 && static_cast<size_t>(w) < cap;
}

int kernel_lock() {
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/sysfs.lock", g.root);
    int fd = sys_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    while (syscall(SYS_flock, fd, LOCK_EX) != 0) {
        if (errno != EINTR) break;
    }
    return fd;
}

void kernel_unlock(int fd) {
    if (fd >= 0) sys_close(fd);
}

// statx has one number and one layout on every architecture; the stat
// family does not (armhf has only fstatat64, with struct stat64).
int sys_stat_mode(const char *path, unsigned *mode) {
    struct statx sx;
    if (syscall(SYS_statx, AT_FDCWD, path, 0, STATX_TYPE | STATX_MODE, &sx) != 0) return -1;
    *mode = sx.stx_mode;
    return 0;
}

bool path_exists(const char *path) {
    unsigned mode = 0;
    return sys_stat_mode(path, &mode) == 0;
}

State g;

namespace {

void load_lock() {
    char path[PATH_MAX + 16];
    char buf[64];
    snprintf(path, sizeof path, "%s/lock", g.root);
    g.lock_refuse = 0;
    if (slurp(path, buf, sizeof buf) < 0) return;
    char word[16] = "", count[16] = "";
    if (sscanf(buf, "%15s %15s", word, count) == 2 && strcmp(word, "refuse") == 0)
        g.lock_refuse = strcmp(count, "all") == 0 ? -1 : atoi(count);
}

}  // namespace

void setup() {
    const char *root = getenv("SIM_ROOT");
    g.ready = true;
    g.on = root && *root;
    g.trace_fd = -1;
    if (!g.on) return;
    snprintf(g.root, sizeof g.root, "%s", root);
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/trace", g.root);
    int fd = sys_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Keep the trace out of the low descriptors the tools hand out.
        g.trace_fd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
        sys_close(fd);
    }
    load_faults();
    load_pauses();
    load_lock();
    load_clock();
    load_disk();
}

void load_disk() {
    char path[PATH_MAX + 16];
    char buf[64];
    snprintf(path, sizeof path, "%s/disk", g.root);
    g.disk_set = slurp(path, buf, sizeof buf) > 0;
    if (g.disk_set) g.disk_free = atoll(buf);
}

void disk_opened(int fd, int flags) {
    if (!st().on || !g.disk_set || fd < 0 || fd >= kMaxFds || (flags & O_ACCMODE) == O_RDONLY) return;
    struct stat sb {};
    g.disk_fds[fd] = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
}

State &st() {
    if (!g.ready) setup();
    return g;
}

bool map_path(const char *path, char *out, size_t cap) {
    if (!st().on || !path || path[0] != '/') return false;
    static const char *const prefixes[] = {"/dev/usb", "/var/lock", "/run", "/sys/class/gpio", "/proc/sysboard"};
    for (const char *p : prefixes) {
        size_t n = strlen(p);
        if (strncmp(path, p, n) == 0 && (path[n] == '/' || path[n] == '\0')) {
            int w = snprintf(out, cap, "%s/fs%s", g.root, path);
            // Too long to map: fail the call rather than let it reach the real path.
            if (w < 0 || static_cast<size_t>(w) >= cap) out[0] = '\0';
            return true;
        }
    }
    return false;
}

FdEntry *fd_entry(int fd) {
    if (!st().on || fd < 0 || fd >= kMaxFds) return nullptr;
    return g.fds[fd].kind == FdKind::None ? nullptr : &g.fds[fd];
}

}  // namespace appliance
