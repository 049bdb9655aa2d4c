/*
 * Test-only preload library: counts the heap allocations of a run that come
 * from the program's own code, and those of 1 KiB or more from anywhere (a
 * stream buffer that the C library sized for itself). At exit it writes
 * "own=N large=M" to the file that ALLOC_PROBE_OUT names. Loaded after the
 * simulated appliance; never part of a released program.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

static uintptr_t lo, hi;
static unsigned own, large;

static int find_main(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
        uintptr_t a = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        uintptr_t b = a + info->dlpi_phdr[i].p_memsz;
        if (lo == 0 || a < lo) lo = a;
        if (b > hi) hi = b;
    }
    return 1;
}
/* Counting starts once this library's constructor runs: what the libraries
 * loaded beside the program allocate for themselves as they are set up
 * (a C++ runtime that the simulated appliance may bring, for one) is not the
 * run's. The program's own code runs only after every constructor. */
static int armed;
__attribute__((constructor)) static void start(void) {
    dl_iterate_phdr(find_main, NULL);
    armed = 1;
}
static void note(void *caller, size_t n) {
    if (!armed) return;
    if ((uintptr_t)caller >= lo && (uintptr_t)caller < hi) own++;
    if (n >= 1024) large++;
}
void *malloc(size_t n) { note(__builtin_return_address(0), n); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { note(__builtin_return_address(0), a * b); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { note(__builtin_return_address(0), n); return __libc_realloc(p, n); }
__attribute__((destructor)) static void finish(void) {
    const char *out = getenv("ALLOC_PROBE_OUT");
    if (!out) return;
    char line[64];
    int len = snprintf(line, sizeof line, "own=%u large=%u\n", own, large);
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, (size_t)len);
        close(fd);
    }
}
