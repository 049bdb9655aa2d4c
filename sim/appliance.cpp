// The simulated appliance: interposes the libc calls that the tools use on
// their device, lock, sysfs and proc paths, and answers them the way the
// kernel would, from a sandbox named by SIM_ROOT. See README.md beside this
// file for the sandbox's layout and the trace format.

// An interposer defines the C library's entry points by their link names.
// The 64-bit time and file offset interface of 32-bit targets renames the
// declarations (time becomes __time64, stat __stat64_time64, ...), which
// would rename the definitions below with them, clash where two names meet
// in one and leave the plain names unserved. This file keeps the plain
// interface and defines the 64-bit time names itself, further down.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/hiddev.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// 32-bit glibc 2.34 and later has a second, 64-bit set of time entry points,
// which programs built with 64-bit time call instead of the plain ones.
#if defined(__GLIBC__) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define SIM_TIME64_NAMES 1
#endif

namespace {

// ---------------------------------------------------------------- real calls

template <typename F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name, type)                                                   \
    static type real_fn = nullptr;                                         \
    if (!real_fn) real_fn = next_symbol<type>(name)

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using stat_fn = int (*)(const char *, struct stat *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using close_fn = int (*)(int);
using flock_fn = int (*)(int, int);

// Raw syscalls for the simulation's own file work, so that none of it
// shows up in its own trace or fault counts.
int sys_open(const char *path, int flags, mode_t mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
ssize_t sys_read(int fd, void *buf, size_t n) { return syscall(SYS_read, fd, buf, n); }
ssize_t sys_write(int fd, const void *buf, size_t n) { return syscall(SYS_write, fd, buf, n); }
int sys_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// Reads a whole small file; returns its length or -1.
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
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    sys_write(fd, data, n);
    sys_close(fd);
    return 0;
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

// ---------------------------------------------------------------- state

constexpr int kMaxFaults = 32;
constexpr int kMaxFds = 64;
constexpr int kMaxDevs = 16;
constexpr int kMaxReports = 8;
constexpr int kMaxFields = 8;
constexpr int kMaxValues = 256;
constexpr int kMaxScript = 32;
constexpr int kMaxEvents = 2048;
constexpr int kMaxCookies = 16;

struct Fault {
    char call[16];
    int nth;             // 0 when `path` is used
    char path[256];
    int err;
};

struct Field {
    int count;
    int32_t values[kMaxValues];
};

struct Report {
    unsigned id;
    int nfields;
    Field fields[kMaxFields];
};

struct ScriptLine {
    char cmd[64];
    int cmd_len;
    char reply[512];
    int reply_len;
    bool silent;
    bool used;
};

struct Device {
    bool live;
    char path[PATH_MAX];   // real path, e.g. /dev/usb/hiddev0
    int vendor;
    Report output;         // output report 0, one field
    int nreports;
    Report inputs[kMaxReports];
    int nscript;
    ScriptLine script[kMaxScript];
    int nevents;
    struct hiddev_event events[kMaxEvents];
};

enum class FdKind { None, Plain, Hiddev };

struct FdEntry {
    FdKind kind;
    int dev;               // index into devices, for Hiddev
    int flags;
    char path[PATH_MAX];   // real path
};

struct Cookie {
    bool used;
    char path[PATH_MAX];   // real path
    char mapped[PATH_MAX];
};

struct State {
    bool ready;
    bool on;
    char root[PATH_MAX];
    int trace_fd;
    int nfaults;
    Fault faults[kMaxFaults];
    int counts[8];
    int lock_refuse;       // -1: every request
    int lock_refused;
    bool clock_set;
    long long clock_base;
    long long slept_us;
    FdEntry fds[kMaxFds];
    Device devices[kMaxDevs];
    Cookie cookies[kMaxCookies];
};

State g;

const char *const kCalls[] = {"open", "fopen", "stat", "ioctl", "read", "flock", "fionread"};
enum Call { kOpen, kFopen, kStat, kIoctl, kRead, kFlock, kFionread };

struct ErrName {
    int err;
    const char *name;
};
const ErrName kErrNames[] = {
    {EIO, "EIO"},       {ENOENT, "ENOENT"},   {EACCES, "EACCES"}, {EINVAL, "EINVAL"},
    {EBUSY, "EBUSY"},   {EPERM, "EPERM"},     {ENODEV, "ENODEV"}, {EAGAIN, "EAGAIN"},
    {ENOTTY, "ENOTTY"}, {ELOOP, "ELOOP"},     {EEXIST, "EEXIST"}, {EISDIR, "EISDIR"},
    {ENOTDIR, "ENOTDIR"}, {EBADF, "EBADF"},   {EROFS, "EROFS"},   {ENXIO, "ENXIO"},
};

const char *err_name(int err) {
    if (err == EWOULDBLOCK) return "EWOULDBLOCK";
    for (const auto &e : kErrNames)
        if (e.err == err) return e.name;
    return "E?";
}

int err_from_text(const char *t) {
    if (!t || !*t) return EIO;
    if (*t >= '0' && *t <= '9') return atoi(t);
    for (const auto &e : kErrNames)
        if (strcmp(e.name, t) == 0) return e.err;
    if (strcmp(t, "EWOULDBLOCK") == 0) return EWOULDBLOCK;
    return EIO;
}

// ---------------------------------------------------------------- trace

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...) {
    if (!g.on || g.trace_fd < 0) return;
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    sys_write(g.trace_fd, line, static_cast<size_t>(n));
}

// C-escapes n bytes into out (always terminated).
const char *escape(const char *data, size_t n, char *out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < n && o + 5 < cap; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
        case '\n': out[o++] = '\\'; out[o++] = 'n'; break;
        case '\r': out[o++] = '\\'; out[o++] = 'r'; break;
        case '\t': out[o++] = '\\'; out[o++] = 't'; break;
        case '\\': out[o++] = '\\'; out[o++] = '\\'; break;
        case '"': out[o++] = '\\'; out[o++] = '"'; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                o += static_cast<size_t>(snprintf(out + o, cap - o, "\\x%02x", c));
            } else {
                out[o++] = static_cast<char>(c);
            }
        }
    }
    out[o] = '\0';
    return out;
}

// Decodes the escapes of a description file; returns the byte count.
int unescape(const char *in, char *out, int cap) {
    int o = 0;
    for (const char *p = in; *p && o < cap; ++p) {
        if (*p != '\\' || !p[1]) {
            out[o++] = *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'r': out[o++] = '\r'; break;
        case 'n': out[o++] = '\n'; break;
        case 't': out[o++] = '\t'; break;
        case '\\': out[o++] = '\\'; break;
        case 'x': {
            char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            out[o++] = static_cast<char>(strtoul(hex, nullptr, 16));
            p += (p[1] && p[2]) ? 2 : (p[1] ? 1 : 0);
            break;
        }
        default: out[o++] = *p;
        }
    }
    return o;
}

const char *open_flags_text(int flags, char *out, size_t cap) {
    const char *acc = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY"
                      : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    snprintf(out, cap, "%s", acc);
    const struct { int bit; const char *name; } bits[] = {
        {O_CREAT, "O_CREAT"},     {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
        {O_TRUNC, "O_TRUNC"},     {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
        {O_NOFOLLOW, "O_NOFOLLOW"}, {O_CLOEXEC, "O_CLOEXEC"}, {O_DIRECTORY, "O_DIRECTORY"},
    };
    for (const auto &b : bits) {
        if (flags & b.bit) {
            strncat(out, "|", cap - strlen(out) - 1);
            strncat(out, b.name, cap - strlen(out) - 1);
        }
    }
    return out;
}

// ---------------------------------------------------------------- set-up

void load_faults() {
    char path[PATH_MAX + 16];
    char buf[8192];
    snprintf(path, sizeof path, "%s/faults", g.root);
    if (slurp(path, buf, sizeof buf) < 0) return;
    char *save = nullptr;
    for (char *line = strtok_r(buf, "\n", &save); line && g.nfaults < kMaxFaults;
         line = strtok_r(nullptr, "\n", &save)) {
        char call[16] = "", what[256] = "", err[32] = "";
        if (sscanf(line, "%15s %255s %31s", call, what, err) < 2) continue;
        Fault &f = g.faults[g.nfaults++];
        snprintf(f.call, sizeof f.call, "%s", call);
        if (strncmp(what, "path=", 5) == 0) {
            snprintf(f.path, sizeof f.path, "%s", what + 5);
            f.nth = 0;
        } else {
            f.nth = atoi(what);
        }
        f.err = err_from_text(err);
    }
}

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

void load_clock() {
    char path[PATH_MAX + 16];
    char buf[64];
    snprintf(path, sizeof path, "%s/clock", g.root);
    g.clock_set = slurp(path, buf, sizeof buf) > 0;
    if (g.clock_set) g.clock_base = atoll(buf);
}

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
    load_lock();
    load_clock();
}

State &st() {
    if (!g.ready) setup();
    return g;
}

// Maps a real path into the sandbox; false for paths the simulation leaves alone.
bool map_path(const char *path, char *out, size_t cap) {
    if (!st().on || !path || path[0] != '/') return false;
    static const char *const prefixes[] = {"/dev/usb", "/var/lock", "/sys/class/gpio", "/proc/sysboard"};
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

// The errno an injected fault gives this call, or 0. Counts the call.
int fault_for(Call call, const char *path) {
    int nth = ++g.counts[call];
    for (int i = 0; i < g.nfaults; ++i) {
        const Fault &f = g.faults[i];
        if (strcmp(f.call, kCalls[call]) != 0) continue;
        if (f.nth ? f.nth == nth : (path && strcmp(f.path, path) == 0)) return f.err;
    }
    return 0;
}

FdEntry *fd_entry(int fd) {
    if (!st().on || fd < 0 || fd >= kMaxFds) return nullptr;
    return g.fds[fd].kind == FdKind::None ? nullptr : &g.fds[fd];
}

// ---------------------------------------------------------------- hiddev

// Parses "64" / "32,32" / "8;8;48" into input reports.
void parse_layout(Device &d, const char *text) {
    d.nreports = 0;
    const char *p = text;
    while (*p && d.nreports < kMaxReports) {
        Report &r = d.inputs[d.nreports++];
        r.nfields = 0;
        while (*p && *p != ';') {
            if (r.nfields < kMaxFields) {
                int n = atoi(p);
                r.fields[r.nfields++].count = n < 0 ? 0 : (n > kMaxValues ? kMaxValues : n);
            }
            while (*p && *p != ',' && *p != ';') ++p;
            if (*p == ',') ++p;
        }
        if (*p == ';') ++p;
    }
    for (int i = 0; i < d.nreports; ++i) d.inputs[i].id = d.nreports == 1 ? 0 : static_cast<unsigned>(i + 1);
}

void lay_over_inputs(Device &d, const char *bytes, int n, bool queue) {
    int k = 0;
    for (int r = 0; r < d.nreports; ++r) {
        for (int f = 0; f < d.inputs[r].nfields; ++f) {
            Field &fld = d.inputs[r].fields[f];
            for (int u = 0; u < fld.count; ++u) {
                fld.values[u] = k < n ? static_cast<unsigned char>(bytes[k]) : 0;
                ++k;
                if (queue && d.nevents < kMaxEvents) {
                    d.events[d.nevents].hid = 0xff000001u;
                    d.events[d.nevents].value = fld.values[u];
                    ++d.nevents;
                }
            }
        }
    }
}

// Finds (or loads) the device described by the sandbox file; -1 when the
// file is not a hiddev description.
int load_device(const char *real, const char *mapped) {
    for (int i = 0; i < kMaxDevs; ++i)
        if (g.devices[i].live && strcmp(g.devices[i].path, real) == 0) return i;
    static char text[32768];
    if (slurp(mapped, text, sizeof text) < 0 || !strstr(text, "vendor=")) return -1;
    int slot = -1;
    for (int i = 0; i < kMaxDevs; ++i)
        if (!g.devices[i].live) { slot = i; break; }
    if (slot < 0) return -1;
    Device &d = g.devices[slot];
    memset(&d, 0, sizeof d);
    d.live = true;
    snprintf(d.path, sizeof d.path, "%s", real);
    d.vendor = 0x0590;
    d.output.id = 0;
    d.output.nfields = 1;
    d.output.fields[0].count = 10;
    parse_layout(d, "64");
    const char *state = nullptr;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        if (strncmp(line, "vendor=", 7) == 0) {
            d.vendor = static_cast<int>(strtol(line + 7, nullptr, 0));
        } else if (strncmp(line, "out=", 4) == 0) {
            int n = atoi(line + 4);
            d.output.fields[0].count = n < 0 ? 0 : (n > kMaxValues ? kMaxValues : n);
        } else if (strncmp(line, "in=", 3) == 0) {
            parse_layout(d, line + 3);
        } else if (strncmp(line, "state=", 6) == 0) {
            state = line + 6;
        } else if (strncmp(line, "on ", 3) == 0 && d.nscript < kMaxScript) {
            char *eq = strchr(line + 3, '=');
            if (!eq) continue;
            *eq = '\0';
            ScriptLine &s = d.script[d.nscript++];
            s.cmd_len = unescape(line + 3, s.cmd, sizeof s.cmd);
            s.silent = strcmp(eq + 1, "silent") == 0;
            if (!s.silent) s.reply_len = unescape(eq + 1, s.reply, sizeof s.reply);
        }
    }
    if (state) {
        char bytes[1024];
        int n = unescape(state, bytes, sizeof bytes);
        lay_over_inputs(d, bytes, n, false);
    }
    return slot;
}

// The kernel's report lookup, flags included; updates ri->report_id as it does.
Report *lookup_report(Device &d, struct hiddev_report_info *ri) {
    Report *list = nullptr;
    int n = 0;
    if (ri->report_type == HID_REPORT_TYPE_INPUT) {
        list = d.inputs;
        n = d.nreports;
    } else if (ri->report_type == HID_REPORT_TYPE_OUTPUT) {
        list = &d.output;
        n = 1;
    } else if (ri->report_type != HID_REPORT_TYPE_FEATURE) {
        return nullptr;
    }
    unsigned flags = ri->report_id & ~HID_REPORT_ID_MASK;
    ri->report_id &= HID_REPORT_ID_MASK;
    auto find = [&](unsigned id) -> int {
        for (int i = 0; i < n; ++i)
            if (list[i].id == id) return i;
        return -1;
    };
    if (flags == HID_REPORT_ID_FIRST) {
        if (n == 0) return nullptr;
        ri->report_id = list[0].id;
    } else if (flags == HID_REPORT_ID_NEXT) {
        int i = find(ri->report_id);
        if (i < 0 || i + 1 >= n) return nullptr;
        ri->report_id = list[i + 1].id;
    } else if (flags != 0) {
        return nullptr;
    }
    int i = find(ri->report_id);
    return i < 0 ? nullptr : &list[i];
}

// The UPS's side: reads output report 0 as a command and answers it.
void ups_receive(Device &d) {
    char cmd[kMaxValues];
    int n = 0;
    const Field &out = d.output.fields[0];
    bool cr = false;
    for (int i = 0; i < out.count; ++i) {
        char c = static_cast<char>(out.values[i] & 0xff);
        if (c == '\r') { cmd[n++] = c; cr = true; break; }
        cmd[n++] = c;
    }
    if (!cr) {
        n = 0;
        while (n < out.count && (out.values[n] & 0xff)) ++n;
    }
    char esc[1024];
    int last = -1, pick = -1;
    for (int i = 0; i < d.nscript; ++i) {
        ScriptLine &s = d.script[i];
        if (s.cmd_len != n || memcmp(s.cmd, cmd, static_cast<size_t>(n)) != 0) continue;
        last = i;
        if (!s.used && pick < 0) pick = i;
    }
    if (pick < 0) pick = last;
    if (pick >= 0) {
        // Each line answers once in turn; the last one keeps answering.
        if (pick != last) d.script[pick].used = true;
    }
    if (pick < 0 || d.script[pick].silent) {
        trace("ups \"%s\" -> silent", escape(cmd, static_cast<size_t>(n), esc, sizeof esc));
        return;
    }
    const ScriptLine &s = d.script[pick];
    char esc2[2048];
    trace("ups \"%s\" -> \"%s\"", escape(cmd, static_cast<size_t>(n), esc, sizeof esc),
          escape(s.reply, static_cast<size_t>(s.reply_len), esc2, sizeof esc2));
    lay_over_inputs(d, s.reply, s.reply_len, true);
}

int fail(int err) {
    errno = err;
    return -1;
}

int hiddev_ioctl(Device &d, unsigned long req, void *arg, int injected) {
    if (req == HIDIOCGDEVINFO) {
        if (injected) { trace("ioctl HIDIOCGDEVINFO = -1 %s (injected)", err_name(injected)); return fail(injected); }
        auto *info = static_cast<struct hiddev_devinfo *>(arg);
        memset(info, 0, sizeof *info);
        info->bustype = 3;  // BUS_USB
        info->busnum = 1;
        info->devnum = 2;
        info->vendor = static_cast<int16_t>(d.vendor);
        info->product = 0x0001;
        info->version = 0x0100;
        info->num_applications = 1;
        trace("ioctl HIDIOCGDEVINFO = 0 vendor=0x%04x", d.vendor & 0xffff);
        return 0;
    }
    if (req == HIDIOCGREPORTINFO || req == HIDIOCSREPORT || req == HIDIOCGREPORT) {
        auto *ri = static_cast<struct hiddev_report_info *>(arg);
        const char *name = req == HIDIOCGREPORTINFO ? "HIDIOCGREPORTINFO"
                           : req == HIDIOCSREPORT  ? "HIDIOCSREPORT" : "HIDIOCGREPORT";
        char head[128];
        if (req == HIDIOCSREPORT)
            snprintf(head, sizeof head, "ioctl %s type=%u id=0x%x num_fields=%u", name, ri->report_type,
                     ri->report_id, ri->num_fields);
        else
            snprintf(head, sizeof head, "ioctl %s type=%u id=0x%x", name, ri->report_type, ri->report_id);
        if (injected) { trace("%s = -1 %s (injected)", head, err_name(injected)); return fail(injected); }
        if (req == HIDIOCSREPORT && ri->report_type == HID_REPORT_TYPE_INPUT) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        struct hiddev_report_info probe = *ri;
        Report *r = lookup_report(d, &probe);
        if (!r) { trace("%s = -1 EINVAL", head); return fail(EINVAL); }
        if (req == HIDIOCGREPORTINFO) {
            ri->report_id = probe.report_id;
            ri->num_fields = static_cast<unsigned>(r->nfields);
            trace("%s = 0 id=%u num_fields=%u", head, ri->report_id, ri->num_fields);
            return 0;
        }
        trace("%s = 0", head);
        if (req == HIDIOCSREPORT && r == &d.output) ups_receive(d);
        return 0;
    }
    if (req == HIDIOCGUCODE || req == HIDIOCGUSAGE || req == HIDIOCSUSAGE) {
        auto *u = static_cast<struct hiddev_usage_ref *>(arg);
        const char *name = req == HIDIOCGUCODE ? "HIDIOCGUCODE" : req == HIDIOCGUSAGE ? "HIDIOCGUSAGE" : "HIDIOCSUSAGE";
        char head[160];
        if (req == HIDIOCSUSAGE)
            snprintf(head, sizeof head, "ioctl %s type=%u id=%u field=%u usage=%u value=%d", name, u->report_type,
                     u->report_id, u->field_index, u->usage_index, u->value);
        else
            snprintf(head, sizeof head, "ioctl %s type=%u id=%u field=%u usage=%u", name, u->report_type,
                     u->report_id, u->field_index, u->usage_index);
        if (injected) { trace("%s = -1 %s (injected)", head, err_name(injected)); return fail(injected); }
        if (req == HIDIOCSUSAGE && u->report_type == HID_REPORT_TYPE_INPUT) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        struct hiddev_report_info ri = {u->report_type, u->report_id, 0};
        Report *r = lookup_report(d, &ri);
        if (!r || u->field_index >= static_cast<unsigned>(r->nfields) ||
            u->usage_index >= static_cast<unsigned>(r->fields[u->field_index].count)) {
            trace("%s = -1 EINVAL", head);
            return fail(EINVAL);
        }
        Field &f = r->fields[u->field_index];
        if (req == HIDIOCGUCODE) {
            u->usage_code = 0xff000001u;
            trace("%s = 0", head);
        } else if (req == HIDIOCGUSAGE) {
            u->value = f.values[u->usage_index];
            trace("%s = 0 value=%d", head, u->value);
        } else {
            f.values[u->usage_index] = u->value;
            trace("%s = 0", head);
        }
        return 0;
    }
    if (injected) { trace("ioctl 0x%lx = -1 %s (injected)", req, err_name(injected)); return fail(injected); }
    trace("ioctl 0x%lx = -1 EINVAL", req);
    return fail(EINVAL);
}

const char *ioctl_name(unsigned long req) {
    switch (req) {
    case HIDIOCGDEVINFO: return "HIDIOCGDEVINFO";
    case HIDIOCGREPORTINFO: return "HIDIOCGREPORTINFO";
    case HIDIOCSREPORT: return "HIDIOCSREPORT";
    case HIDIOCGUCODE: return "HIDIOCGUCODE";
    case HIDIOCGUSAGE: return "HIDIOCGUSAGE";
    case HIDIOCSUSAGE: return "HIDIOCSUSAGE";
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- sysfs GPIO

int gpio_input_level(unsigned n) {
    char path[PATH_MAX + 32];
    char buf[16];
    snprintf(path, sizeof path, "%s/gpio/input%u", g.root, n);
    return slurp(path, buf, sizeof buf) > 0 && buf[0] == '1' ? 1 : 0;
}

bool parse_long(const char *text, size_t n, long *out) {
    char buf[64];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, text, n);
    buf[n] = '\0';
    if (buf[n - 1] == '\n') buf[--n] = '\0';
    if (n == 0) return false;
    char *end = nullptr;
    errno = 0;
    *out = strtol(buf, &end, 0);
    return errno == 0 && *end == '\0';
}

// What a write does to one sysfs GPIO file; returns n or -1 with errno.
ssize_t gpio_apply(const Cookie &c, const char *buf, size_t n) {
    const char *base = "/sys/class/gpio/";
    const char *rel = c.path + strlen(base);
    char dir[PATH_MAX + 64];
    char file[PATH_MAX + 96];
    if (strcmp(rel, "export") == 0 || strcmp(rel, "unexport") == 0) {
        long line = 0;
        if (!parse_long(buf, n, &line) || line < 0 || line > 511) return fail(EINVAL);
        char refuse[PATH_MAX + 32];
        snprintf(refuse, sizeof refuse, "%s/gpio/refuse_export", g.root);
        snprintf(dir, sizeof dir, "%s/fs/sys/class/gpio/gpio%ld", g.root, line);
        if (rel[0] == 'u') {
            if (!path_exists(dir)) return fail(EINVAL);
            snprintf(file, sizeof file, "%s/direction", dir);
            unlink(file);
            snprintf(file, sizeof file, "%s/value", dir);
            unlink(file);
            rmdir(dir);
            return static_cast<ssize_t>(n);
        }
        if (path_exists(refuse)) return fail(EINVAL);
        if (path_exists(dir)) return fail(EBUSY);
        mkdir(dir, 0755);
        snprintf(file, sizeof file, "%s/direction", dir);
        spit(file, "in\n", 3);
        snprintf(file, sizeof file, "%s/value", dir);
        const char *level = gpio_input_level(static_cast<unsigned>(line)) ? "1\n" : "0\n";
        spit(file, level, 2);
        return static_cast<ssize_t>(n);
    }
    unsigned line = 0;
    char leaf[32] = "";
    if (sscanf(rel, "gpio%u/%31s", &line, leaf) != 2) {
        spit(c.mapped, buf, n);
        return static_cast<ssize_t>(n);
    }
    snprintf(dir, sizeof dir, "%s/fs/sys/class/gpio/gpio%u", g.root, line);
    char word[16] = "";
    size_t wn = n < sizeof word - 1 ? n : sizeof word - 1;
    memcpy(word, buf, wn);
    word[wn] = '\0';
    if (wn && word[wn - 1] == '\n') word[wn - 1] = '\0';
    if (strcmp(leaf, "direction") == 0) {
        const char *direction = nullptr;
        const char *level = nullptr;
        if (strcmp(word, "in") == 0) {
            direction = "in\n";
            level = gpio_input_level(line) ? "1\n" : "0\n";
        } else if (strcmp(word, "out") == 0 || strcmp(word, "low") == 0) {
            direction = "out\n";
            level = "0\n";
        } else if (strcmp(word, "high") == 0) {
            direction = "out\n";
            level = "1\n";
        } else {
            return fail(EINVAL);
        }
        spit(c.mapped, direction, strlen(direction));
        snprintf(file, sizeof file, "%s/value", dir);
        spit(file, level, 2);
        return static_cast<ssize_t>(n);
    }
    if (strcmp(leaf, "value") == 0) {
        char current[16] = "";
        snprintf(file, sizeof file, "%s/direction", dir);
        if (slurp(file, current, sizeof current) > 0 && strncmp(current, "in", 2) == 0) return fail(EPERM);
        long v = 0;
        if (!parse_long(buf, n, &v)) return fail(EINVAL);
        spit(c.mapped, v ? "1\n" : "0\n", 2);
        return static_cast<ssize_t>(n);
    }
    spit(c.mapped, buf, n);
    return static_cast<ssize_t>(n);
}

ssize_t cookie_write(void *p, const char *buf, size_t n) {
    auto *c = static_cast<Cookie *>(p);
    ssize_t r = gpio_apply(*c, buf, n);
    int err = errno;
    char esc[1024];
    if (r < 0)
        trace("write %s \"%s\" = -1 %s", c->path, escape(buf, n, esc, sizeof esc), err_name(err));
    else
        trace("write %s \"%s\" = %zd", c->path, escape(buf, n, esc, sizeof esc), r);
    errno = err;
    return r;
}

int cookie_close(void *p) {
    auto *c = static_cast<Cookie *>(p);
    trace("close %s", c->path);
    c->used = false;
    return 0;
}

FILE *gpio_fopen(const char *path, const char *mapped, const char *mode) {
    unsigned type = 0;
    if (sys_stat_mode(mapped, &type) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    if (S_ISDIR(type)) {
        errno = EISDIR;
        return nullptr;
    }
    for (auto &c : g.cookies) {
        if (c.used) continue;
        c.used = true;
        snprintf(c.path, sizeof c.path, "%s", path);
        snprintf(c.mapped, sizeof c.mapped, "%s", mapped);
        cookie_io_functions_t io = {nullptr, cookie_write, nullptr, cookie_close};
        return fopencookie(&c, mode, io);
    }
    errno = EMFILE;
    return nullptr;
}

bool writes(const char *mode) { return strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'); }

// An input line reads its level live, as the kernel asks the chip on every
// read: when the sandbox models the level (gpio/inputN), a read of the
// line's value file sees its present content, not the level at export.
void gpio_refresh_input(const char *path, const char *mapped) {
    unsigned line = 0;
    char leaf[16] = "";
    if (sscanf(path, "/sys/class/gpio/gpio%u/%15s", &line, leaf) != 2 || strcmp(leaf, "value") != 0) return;
    char file[PATH_MAX + 32];
    char buf[16];
    snprintf(file, sizeof file, "%s/gpio/input%u", g.root, line);
    if (!path_exists(file)) return;
    char dir[PATH_MAX + 64];
    snprintf(dir, sizeof dir, "%s/fs/sys/class/gpio/gpio%u/direction", g.root, line);
    if (slurp(dir, buf, sizeof buf) <= 0 || strncmp(buf, "in", 2) != 0) return;
    spit(mapped, gpio_input_level(line) ? "1\n" : "0\n", 2);
}

// ---------------------------------------------------------------- sleeping

void slept(long long us) {
    g.slept_us += us;
    trace("sleep %lld", us);
}

long long now_seconds() { return g.clock_base + g.slept_us / 1000000; }

int do_open(const char *path, int flags, mode_t mode, int (*next)(const char *, int, mode_t)) {
    char mapped[PATH_MAX];
    if (!map_path(path, mapped, sizeof mapped)) return next(path, flags, mode);
    char ftext[256];
    open_flags_text(flags, ftext, sizeof ftext);
    char mtext[32] = "";
    if (flags & O_CREAT) snprintf(mtext, sizeof mtext, " mode=%04o", mode);
    if (int err = fault_for(kOpen, path)) {
        trace("open %s %s%s = -1 %s (injected)", path, ftext, mtext, err_name(err));
        return fail(err);
    }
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
        snprintf(e.path, sizeof e.path, "%s", path);
        if (strncmp(path, "/dev/usb/", 9) == 0) {
            int dev = load_device(path, mapped);
            if (dev >= 0) {
                e.kind = FdKind::Hiddev;
                e.dev = dev;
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

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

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

FILE *do_fopen(const char *path, const char *mode, fopen_fn next) {
    char mapped[PATH_MAX];
    if (!map_path(path, mapped, sizeof mapped)) return next(path, mode);
    if (int err = fault_for(kFopen, path)) {
        trace("fopen %s %s = -1 %s (injected)", path, mode, err_name(err));
        errno = err;
        return nullptr;
    }
    FILE *f = nullptr;
    if (writes(mode) && strncmp(path, "/sys/class/gpio/", 16) == 0) {
        f = gpio_fopen(path, mapped, mode);
    } else {
        if (strncmp(path, "/sys/class/gpio/", 16) == 0) gpio_refresh_input(path, mapped);
        f = next(mapped, mode);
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
    if (st().on && req == FIONREAD) {
        if (int err = fault_for(kFionread, nullptr)) return fail(err);
        return next(fd, req, arg);
    }
    FdEntry *e = fd_entry(fd);
    if (!e) return next(fd, req, arg);
    int injected = fault_for(kIoctl, e->path);
    if (e->kind == FdKind::Hiddev) return hiddev_ioctl(g.devices[e->dev], req, arg, injected);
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

// The time calls come with a plain and, on 32-bit targets, a 64-bit time
// layout; these serve both. `next` is the real call of the same layout.

template <typename Timespec>
int do_nanosleep(const Timespec *req, Timespec *rem, int (*next)(const Timespec *, Timespec *)) {
    if (!st().on) return next(req, rem);
    slept(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
}

template <typename Timespec>
int do_clock_nanosleep(clockid_t clk, int flags, const Timespec *req, Timespec *rem,
                       int (*next)(clockid_t, int, const Timespec *, Timespec *)) {
    if (!st().on || (flags & TIMER_ABSTIME)) return next(clk, flags, req, rem);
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

// Only passed on to the C library, never looked into.
struct Stat64Time64;
#endif

}  // namespace

// ---------------------------------------------------------------- interposed

extern "C" {

// Lets in-process tests point the simulation at a new sandbox.
void simappliance_reset(void) {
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

int __open_2(const char *path, int flags) { return do_open(path, flags, 0, next_open); }
int __open64_2(const char *path, int flags) { return do_open(path, flags, 0, next_open64); }

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (path[0] == '/') return do_open(path, flags, mode, next_open);
    REAL("openat", openat_fn);
    return real_fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (path[0] == '/') return do_open(path, flags, mode, next_open64);
    REAL("openat64", openat_fn);
    return real_fn(dirfd, path, flags, mode);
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
    return do_stat(path, reinterpret_cast<struct stat *>(sb), real_fn, "stat");
}

int fstatat(int dirfd, const char *path, struct stat *sb, int flags) {
    REAL("fstatat", fstatat_fn);
    return do_fstatat(dirfd, path, sb, flags, real_fn);
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    REAL("ioctl", ioctl_fn);
    return do_ioctl(fd, req, arg, real_fn);
}

ssize_t read(int fd, void *buf, size_t n) {
    REAL("read", read_fn);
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
    if (n < sizeof(struct hiddev_event)) {
        trace("read %zu = -1 EINVAL", n);
        return fail(EINVAL);
    }
    if (d.nevents == 0) {
        trace("read %zu = -1 EAGAIN", n);
        return fail(EAGAIN);
    }
    int take = static_cast<int>(n / sizeof(struct hiddev_event));
    if (take > d.nevents) take = d.nevents;
    memcpy(buf, d.events, static_cast<size_t>(take) * sizeof(struct hiddev_event));
    memmove(d.events, d.events + take, static_cast<size_t>(d.nevents - take) * sizeof(struct hiddev_event));
    d.nevents -= take;
    ssize_t r = static_cast<ssize_t>(take * sizeof(struct hiddev_event));
    trace("read %zu = %zd", n, r);
    return r;
}

int close(int fd) {
    REAL("close", close_fn);
    FdEntry *e = fd_entry(fd);
    if (e) {
        trace("close %s", e->path);
        e->kind = FdKind::None;
    }
    return real_fn(fd);
}

int flock(int fd, int op) {
    REAL("flock", flock_fn);
    FdEntry *e = fd_entry(fd);
    if (!e) return real_fn(fd, op);
    char ops[64];
    snprintf(ops, sizeof ops, "%s%s", (op & LOCK_EX) ? "LOCK_EX" : (op & LOCK_SH) ? "LOCK_SH" : "LOCK_UN",
             (op & LOCK_NB) ? "|LOCK_NB" : "");
    if (int err = fault_for(kFlock, e->path)) {
        trace("flock %s = -1 %s (injected)", ops, err_name(err));
        return fail(err);
    }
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

unsigned int sleep(unsigned int s) {
    if (!st().on) {
        using sleep_fn = unsigned int (*)(unsigned int);
        REAL("sleep", sleep_fn);
        return real_fn(s);
    }
    slept(static_cast<long long>(s) * 1000000);
    return 0;
}

int usleep(useconds_t us) {
    if (!st().on) {
        using usleep_fn = int (*)(useconds_t);
        REAL("usleep", usleep_fn);
        return real_fn(us);
    }
    slept(us);
    return 0;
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
