// Shared parts of the simulated appliance: its state, the sandbox's limits
// and what each model file offers the others. The models live beside this
// file, one each: hiddev.cpp, gpio.cpp, clock.cpp, faults.cpp (faults and
// the trace), state.cpp (state and set-up), calls.cpp (the interposed file
// and device calls). See README.md for the sandbox's layout and the trace.
#pragma once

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
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// 32-bit glibc 2.34 and later has a second, 64-bit set of time entry points,
// which programs built with 64-bit time call instead of the plain ones.
#if defined(__GLIBC__) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define SIM_TIME64_NAMES 1
#endif

// Everything here stays inside the preload library: a program under test
// must never bind to one of these names.
#pragma GCC visibility push(hidden)

namespace appliance {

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
int sys_open(const char *path, int flags, mode_t mode = 0);
ssize_t sys_read(int fd, void *buf, size_t n);
ssize_t sys_write(int fd, const void *buf, size_t n);
int sys_close(int fd);
// Reads a whole small file; returns its length or -1.
int slurp(const char *path, char *buf, size_t cap);
// Replaces a sandbox file whole, atomically; returns 0 or -1.
int spit(const char *path, const char *data, size_t n);
// A fresh name for a file or directory beside the sandbox's files, on the
// same file system, for building something before renaming it into place.
bool temp_name(char *out, size_t cap);
// The kernel's own serialisation of sysfs work across the processes of one
// sandbox: what one process does to the GPIO files between kernel_lock and
// kernel_unlock is seen by the others whole. Returns a handle for
// kernel_unlock (-1 when the lock file can't be opened: no serialisation).
int kernel_lock();
void kernel_unlock(int fd);
int sys_stat_mode(const char *path, unsigned *mode);
bool path_exists(const char *path);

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

// The calls that faults can be injected into, counted each on its own.
enum Call { kOpen, kFopen, kStat, kIoctl, kRead, kFlock, kFionread, kWrite };

// Points where a test may hold a call up for a while, to widen a window
// between two of the program's calls (the `pause` file).
enum PausePoint { kPauseFionread, kPauseFtruncate, kPauseShortWrite, kPauseOwnOpen, kPausePoints };
constexpr int kMaxPauses = 8;

struct Pause {
    int point;
    int nth;
    int onward;          // 1: the nth and every later one
    int ms;
};

struct Fault {
    char call[16];       // a call's name, or "any" for the n-th simulated call of any kind
    int nth;             // 0 when `path` is used
    int onward;          // 1: every call from the nth on fails, as after an unplug
    char path[256];
    int err;
    bool kill;           // SIGKILL before the call takes effect, in place of an errno
    bool phantom;        // fionread only: the call succeeds and counts one byte more than waits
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
    // Every event record queued, the last kMaxEvents of them kept: each
    // handle reads those that came after its open, as each of the
    // kernel's handles has a queue of its own.
    long long queued;
    struct hiddev_event events[kMaxEvents];
    int answer_delay_ms;   // "delay=": the answer reaches the inputs this long after the command
    int pending;           // script line whose answer is on its way, or -1
    long long pending_due_ns;
    dev_t file_dev;        // the description file this device was loaded from:
    ino_t file_ino;        //   another file at the path is another device
};

enum class FdKind { None, Plain, Hiddev };

struct FdEntry {
    FdKind kind;
    int dev;               // index into devices, for Hiddev
    int flags;
    long long taken;       // for Hiddev: the device's event records read or skipped so far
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
    int counts[kWrite + 1];
    int npauses;
    Pause pauses[kMaxPauses];
    int pause_counts[kPausePoints];
    int all_calls;         // every call that faults count, of any kind
    int lock_refuse;       // -1: every request
    int lock_refused;
    bool clock_set;
    long long clock_base;
    long long slept_us;
    FdEntry fds[kMaxFds];
    bool realtime;         // sleeps take real time, and a signal cuts them short
    bool disk_set;         // a file system that fills up (see disk_free)
    long long disk_free;   // bytes that the program's own files may still grow by
    bool disk_fds[kMaxFds];
    Device devices[kMaxDevs];
    Cookie cookies[kMaxCookies];
};

extern State g;


// ---------------------------------------------------------------- state and set-up (state.cpp)
void setup();
State &st();
// Maps a real path into the sandbox; false for paths the simulation leaves alone.
bool map_path(const char *path, char *out, size_t cap);
FdEntry *fd_entry(int fd);

// ---------------------------------------------------------------- faults and trace (faults.cpp)
const char *err_name(int err);
void load_faults();
void load_pauses();
// Holds the call up in real time when the pause file names this point and
// count; a signal does not shorten it. Counts the point.
void pause_at(PausePoint point);
// Return: true when the FIONREAD just counted is to report a byte that is not there.
bool fionread_phantom();
// The errno an injected fault gives this call, or 0. Counts the call.
int fault_for(Call call, const char *path);
// Sets errno; returns -1.
int fail(int err);
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// C-escapes n bytes into out (always terminated).
const char *escape(const char *data, size_t n, char *out, size_t cap);
// Decodes the escapes of a description file; returns the byte count.
int unescape(const char *in, char *out, int cap);
const char *open_flags_text(int flags, char *out, size_t cap);

// ---------------------------------------------------------------- hiddev (hiddev.cpp)
// Finds (or loads) the device described by the sandbox file; -1 when the
// file is not a hiddev description.
int load_device(const char *real, const char *mapped);
int hiddev_ioctl(Device &d, unsigned long req, void *arg, int injected);
// Lays a delayed answer over the inputs once its time has come.
void hiddev_deliver_due(Device &d);
// Whether the unit is gone: its description file removed or replaced (the
// unit unplugged, perhaps plugged again as a new device).
bool hiddev_unplugged(const Device &d);
// The real monotonic clock in nanoseconds.
long long monotonic_ns();
const char *ioctl_name(unsigned long req);

// ---------------------------------------------------------------- sysfs GPIO (gpio.cpp)
FILE *gpio_fopen(const char *path, const char *mapped, const char *mode);
bool writes(const char *mode);
void gpio_refresh_input(const char *path, const char *mapped);

// ---------------------------------------------------------------- clock (clock.cpp)
void load_clock();

// ---------------------------------------------------------------- disk (state.cpp)
void load_disk();
// An open by the program outside the simulated paths: a regular file that it
// may write counts against the disk's free space.
void disk_opened(int fd, int flags);

}  // namespace appliance

#pragma GCC visibility pop
