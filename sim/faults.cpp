// Injected faults and the trace of every simulated call.

#include "sim/sim_internal.h"

#include <poll.h>
#include <signal.h>

namespace appliance {

namespace {

// Names of the calls in the faults file, in the order of enum Call.
const char *const kCalls[] = {"open", "fopen", "stat", "ioctl", "read", "flock", "fionread", "write"};

struct ErrName {
    int err;
    const char *name;
};
// EWOULDBLOCK is kept out of the table: err_name checks it first, so where it equals EAGAIN that
// value traces as EWOULDBLOCK, and err_from_text accepts the name apart.
const ErrName kErrNames[] = {
    {EIO, "EIO"},       {ENOENT, "ENOENT"},   {EACCES, "EACCES"}, {EINVAL, "EINVAL"},
    {EBUSY, "EBUSY"},   {EPERM, "EPERM"},     {ENODEV, "ENODEV"}, {EAGAIN, "EAGAIN"},
    {ENOTTY, "ENOTTY"}, {ELOOP, "ELOOP"},     {EEXIST, "EEXIST"}, {EISDIR, "EISDIR"},
    {ENOTDIR, "ENOTDIR"}, {EBADF, "EBADF"},   {EROFS, "EROFS"},   {ENXIO, "ENXIO"},
    {EINTR, "EINTR"},   {ENOMEM, "ENOMEM"},   {ENFILE, "ENFILE"}, {ENOLCK, "ENOLCK"},
    {ENOSPC, "ENOSPC"},
};

// A leading digit is read as a number, a name is looked up, and empty, null or unknown text gives
// EIO: "13" gives 13, "EBUSY" gives EBUSY, "EFOO" gives EIO.
int err_from_text(const char *t) {
    if (!t || !*t) return EIO;
    if (*t >= '0' && *t <= '9') return atoi(t);
    for (const auto &e : kErrNames)
        if (strcmp(e.name, t) == 0) return e.err;
    if (strcmp(t, "EWOULDBLOCK") == 0) return EWOULDBLOCK;
    return EIO;
}

}  // namespace

const char *err_name(int err) {
    if (err == EWOULDBLOCK) return "EWOULDBLOCK";
    for (const auto &e : kErrNames)
        if (e.err == err) return e.name;
    return "E?";
}

// Lines read "call what err", what being a count such as 3 or 3+, or path= and a path; lines with
// fewer than two fields are skipped, and lines past kMaxFaults dropped.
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
            // nth 0 is what makes fault_for match this rule by path instead of by count.
            f.nth = 0;
        } else {
            f.nth = atoi(what);
            // atoi stops at the '+', so "3+" gives nth 3 with onward set: the third call and every
            // one after.
            f.onward = what[strlen(what) - 1] == '+' ? 1 : 0;
        }
        // KILL and PHANTOM are actions, so their err stays 0; a missing third field reaches
        // err_from_text empty and becomes EIO.
        f.kill = strcmp(err, "KILL") == 0;
        f.phantom = strcmp(err, "PHANTOM") == 0;
        f.err = f.kill || f.phantom ? 0 : err_from_text(err);
    }
}

namespace {

const char *const kPausePointNames[] = {"fionread", "ftruncate", "short-write", "own-open"};

// The last FIONREAD that fault_for counted hit a PHANTOM line.
bool g_phantom_hit = false;

}  // namespace

// Each line needs point, count and ms; a point not in kPausePointNames adds nothing.
void load_pauses() {
    char path[PATH_MAX + 16];
    char buf[4096];
    snprintf(path, sizeof path, "%s/pause", g.root);
    if (slurp(path, buf, sizeof buf) < 0) return;
    char *save = nullptr;
    for (char *line = strtok_r(buf, "\n", &save); line && g.npauses < kMaxPauses;
         line = strtok_r(nullptr, "\n", &save)) {
        char point[32] = "", what[32] = "";
        int ms = 0;
        if (sscanf(line, "%31s %31s %d", point, what, &ms) != 3) continue;
        for (int p = 0; p < kPausePoints; ++p) {
            if (strcmp(point, kPausePointNames[p]) != 0) continue;
            Pause &pause = g.pauses[g.npauses++];
            pause.point = p;
            pause.nth = atoi(what);
            pause.onward = what[strlen(what) - 1] == '+' ? 1 : 0;
            pause.ms = ms;
        }
    }
}

// Each point counts only while the simulation is on and some pause is loaded; the first matching
// line waits its ms of real time, with errno kept.
void pause_at(PausePoint point) {
    if (!st().on || g.npauses == 0) return;
    const int nth = ++g.pause_counts[point];
    for (int i = 0; i < g.npauses; ++i) {
        const Pause &p = g.pauses[i];
        if (p.point != point || (p.onward ? nth < p.nth : nth != p.nth)) continue;
        const int saved = errno;
        trace("pause %s %d", kPausePointNames[point], p.ms);
        // The wait repeats until the monotonic deadline passes, as poll may return early, and
        // rounds what is left up to whole milliseconds: 1.2 ms left waits 2.
        const long long end = monotonic_ns() + static_cast<long long>(p.ms) * 1000000LL;
        // poll is no call of the simulation's, and its end is the clock's, not the sleep's.
        for (long long left = end - monotonic_ns(); left > 0; left = end - monotonic_ns()) {
            (void)poll(nullptr, 0, static_cast<int>((left + 999999) / 1000000));
        }
        errno = saved;
        return;
    }
}

bool fionread_phantom() { return g_phantom_hit; }

// Each call raises its own count and the all-calls count before any rule is tried, so counts
// include calls no rule hit; the first matching line in file order decides, and "any" rules count
// over all calls.
int fault_for(Call call, const char *path) {
    if (call == kFionread) g_phantom_hit = false;
    int nth = ++g.counts[call];
    int any = ++g.all_calls;
    for (int i = 0; i < g.nfaults; ++i) {
        const Fault &f = g.faults[i];
        const bool any_call = strcmp(f.call, "any") == 0;
        if (!any_call && strcmp(f.call, kCalls[call]) != 0) continue;
        const int count = any_call ? any : nth;
        const bool hit = f.nth ? (f.onward ? count >= f.nth : f.nth == count) : (path && strcmp(f.path, path) == 0);
        if (!hit) continue;
        if (f.kill) {
            // The process dies as a kill -9 would find it: before this call
            // does anything, with whatever earlier calls did left in place.
            trace("killed before %s %s", kCalls[call], path ? path : "");
            kill(getpid(), SIGKILL);
        }
        // A PHANTOM hit injects no error; on a call other than FIONREAD it only keeps later lines
        // from applying.
        if (f.phantom) {
            g_phantom_hit = call == kFionread;
            return 0;
        }
        return f.err;
    }
    return 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

// vsnprintf gives the untruncated length, so n is clamped: an overlong message is cut to 8190
// characters plus the newline.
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

// Stops while six bytes remain, room for \xNN and the NUL, so long input is cut, not overrun: byte
// 0x01 becomes \x01.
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

// Reverses escape's forms but writes no NUL and returns the byte count; a trailing backslash
// stays, \x takes up to two hex digits, and any other escaped character stands for itself.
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

// The access mode comes from the O_ACCMODE bits, then each set flag in the list is appended after
// a '|', as O_WRONLY|O_CREAT|O_TRUNC; strncat's limits cut a long result to cap.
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

}  // namespace appliance
