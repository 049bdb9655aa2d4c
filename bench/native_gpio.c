/*
 * Test-only helper of bench/run.sh: the legacy GPIO export of sysfs on a
 * plain file tree, for the native instruction counts.
 *
 *   native_gpio GPIO_DIR PROGRAM [ARGS...]
 *       Runs PROGRAM (callgrind with its client, say) under ptrace and
 *       stops it at every system call.  At each stop, the numbers written
 *       to GPIO_DIR/export since the last one are exported as the kernel
 *       does it: GPIO_DIR/gpioN/ appears with "direction" reading "in" and
 *       "value" reading "0" (a line already there is left as it is), and
 *       the export file is emptied.  The program's next call therefore finds
 *       the line, as it would on the kernel; its own instructions are not
 *       changed.  Exits with PROGRAM's status (128 + signal when killed,
 *       127 when it could not be started), 2 on wrong arguments, 1 when the
 *       trace failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Writes TEXT to DIR/NAME, created.  Returns 0, or -1. */
static int put(const char *dir, const char *name, const char *text)
{
	char path[4096];
	FILE *f;

	snprintf(path, sizeof path, "%s/%s", dir, name);
	f = fopen(path, "w");
	if (f == NULL)
		return -1;
	fputs(text, f);
	return fclose(f) == 0 ? 0 : -1;
}

/* Exports the lines named in GPIO_DIR/export and empties it.
   Returns 0, or -1 when a file could not be made. */
static int apply_exports(const char *gpio_dir)
{
	char path[4096], line_dir[4096], text[256];
	ssize_t got;
	int fd, rc = 0;
	char *p, *end;

	snprintf(path, sizeof path, "%s/export", gpio_dir);
	fd = open(path, O_RDWR);
	if (fd < 0)
		return 0;
	got = read(fd, text, sizeof text - 1);
	if (got > 0) {
		text[got] = '\0';
		for (p = text;; p = end) {
			unsigned long n = strtoul(p, &end, 10);

			if (end == p)
				break;
			snprintf(line_dir, sizeof line_dir, "%s/gpio%lu", gpio_dir, n);
			if (mkdir(line_dir, 0755) == 0) {
				if (put(line_dir, "direction", "in\n") != 0 || put(line_dir, "value", "0\n") != 0)
					rc = -1;
			} else if (errno != EEXIST) {
				rc = -1;
			}
		}
		if (ftruncate(fd, 0) != 0)
			rc = -1;
	}
	close(fd);
	return rc;
}

int main(int argc, char **argv)
{
	int st, sig = 0;
	pid_t pid;

	if (argc < 3) {
		fprintf(stderr, "usage: native_gpio GPIO_DIR PROGRAM [ARGS...]\n");
		return 2;
	}
	pid = fork();
	if (pid < 0)
		return 1;
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		execvp(argv[2], &argv[2]);
		_exit(127);
	}
	if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
		return 1;
	ptrace(PTRACE_SETOPTIONS, pid, NULL,
	       (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
	for (;;) {
		if (ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)sig) != 0)
			return 1;
		sig = 0;
		if (waitpid(pid, &st, 0) != pid)
			return 1;
		if (WIFEXITED(st))
			return WEXITSTATUS(st);
		if (WIFSIGNALED(st))
			return 128 + WTERMSIG(st);
		if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
			if (apply_exports(argv[1]) != 0) {
				fprintf(stderr, "native_gpio: an export could not be made\n");
				kill(pid, SIGKILL);
				return 1;
			}
		} else if (WSTOPSIG(st) != SIGTRAP) {
			sig = WSTOPSIG(st);
		}
	}
}
