// The sysfs GPIO model: export, direction and value files with the
// kernel's semantics, written through stdio streams.

#include "sim/sim_internal.h"

namespace appliance {

namespace {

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
// Called under kernel_lock, so that it takes effect whole.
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
        // The chip keeps driving an unexported line as it was: its
        // direction and level are kept beside the sandbox's sysfs, and a
        // new export shows them again, as gpiolib reads them back.
        char kept[PATH_MAX + 64];
        snprintf(kept, sizeof kept, "%s/gpio/kept", g.root);
        mkdir(kept, 0755);
        snprintf(kept, sizeof kept, "%s/gpio/kept/gpio%ld", g.root, line);
        if (rel[0] == 'u') {
            if (!path_exists(dir)) return fail(EINVAL);
            // Gone at once for every reader: moved aside whole.
            char gone[PATH_MAX + 64];
            if (!temp_name(gone, sizeof gone) || rename(kept, gone) == 0) {
                snprintf(file, sizeof file, "%s/direction", gone);
                unlink(file);
                snprintf(file, sizeof file, "%s/value", gone);
                unlink(file);
                rmdir(gone);
            }
            if (rename(dir, kept) != 0) return fail(EIO);
            return static_cast<ssize_t>(n);
        }
        // gpiolib finds a line already requested before it asks the chip:
        // a board that refuses requests still answers EBUSY for it.
        if (path_exists(dir)) return fail(EBUSY);
        if (path_exists(refuse)) return fail(EINVAL);
        // The line's directory appears whole, with both files, as the
        // kernel's does: built aside and renamed into place. A line never
        // exported since the start is an input; one exported before comes
        // back as it was kept, an input reading its present level.
        char fresh[PATH_MAX + 64];
        if (!temp_name(fresh, sizeof fresh)) return fail(EIO);
        const bool was_kept = rename(kept, fresh) == 0;
        if (!was_kept && mkdir(fresh, 0755) != 0) return fail(EIO);
        char current[16] = "";
        snprintf(file, sizeof file, "%s/direction", fresh);
        if (!was_kept || slurp(file, current, sizeof current) <= 0) spit(file, "in\n", 3);
        snprintf(file, sizeof file, "%s/value", fresh);
        if (!was_kept || strncmp(current, "out", 3) != 0) {
            const char *level = gpio_input_level(static_cast<unsigned>(line)) ? "1\n" : "0\n";
            spit(file, level, 2);
        }
        if (rename(fresh, dir) != 0) {
            int err = errno;
            snprintf(file, sizeof file, "%s/direction", fresh);
            unlink(file);
            snprintf(file, sizeof file, "%s/value", fresh);
            unlink(file);
            rmdir(fresh);
            return fail(err == ENOTEMPTY || err == EEXIST ? EBUSY : EIO);
        }
        return static_cast<ssize_t>(n);
    }
    unsigned line = 0;
    char leaf[32] = "";
    if (sscanf(rel, "gpio%u/%31s", &line, leaf) != 2) {
        spit(c.mapped, buf, n);
        return static_cast<ssize_t>(n);
    }
    snprintf(dir, sizeof dir, "%s/fs/sys/class/gpio/gpio%u", g.root, line);
    // The line was unexported since the file was opened.
    if (!path_exists(dir)) return fail(ENODEV);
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
        // A chip that fails to change the line's direction: nothing changes.
        char failing[PATH_MAX + 32];
        snprintf(failing, sizeof failing, "%s/gpio/fail%u", g.root, line);
        if (path_exists(failing)) return fail(EIO);
        // The kernel takes a direction and its level in one step: the new
        // pair is built aside and exchanged with the line's files whole, so
        // that a process killed anywhere in here leaves the old pair or the
        // new one, never "out" at a level that was not asked for.
        char fresh[PATH_MAX + 64];
        if (!temp_name(fresh, sizeof fresh) || mkdir(fresh, 0755) != 0) return fail(EIO);
        snprintf(file, sizeof file, "%s/direction", fresh);
        spit(file, direction, strlen(direction));
        snprintf(file, sizeof file, "%s/value", fresh);
        spit(file, level, 2);
        const bool swapped = syscall(SYS_renameat2, AT_FDCWD, fresh, AT_FDCWD, dir, RENAME_EXCHANGE) == 0;
        // Now the old pair, or the unused new one: gone either way.
        snprintf(file, sizeof file, "%s/direction", fresh);
        unlink(file);
        snprintf(file, sizeof file, "%s/value", fresh);
        unlink(file);
        rmdir(fresh);
        if (!swapped) return fail(EIO);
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
    char esc[1024];
    if (int injected = fault_for(kWrite, c->path)) {
        trace("write %s \"%s\" = -1 %s (injected)", c->path, escape(buf, n, esc, sizeof esc), err_name(injected));
        return fail(injected);
    }
    int lock = kernel_lock();
    ssize_t r = gpio_apply(*c, buf, n);
    int err = errno;
    kernel_unlock(lock);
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

}  // namespace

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
// Called under kernel_lock.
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

}  // namespace appliance
