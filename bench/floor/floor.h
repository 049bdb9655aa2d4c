/* What the floor programs share: the cheapest way to do each step of the
   tools' jobs on their main path, plain C and libc alone.  Each floor does
   only what its scenario needs and gives the same standard output, standard
   error, exit status and files touched as the tool. */
#ifndef FLOOR_H
#define FLOOR_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* bench/run.sh passes the fan tools' own lock path. */
#ifndef FAN_LOCK_PATH
#define FAN_LOCK_PATH "/var/lock/fangpio.lock"
#endif

#define DIR42 "/sys/class/gpio/gpio42/direction"
#define DIR45 "/sys/class/gpio/gpio45/direction"
#define DIR46 "/sys/class/gpio/gpio46/direction"
#define VAL42 "/sys/class/gpio/gpio42/value"
#define VAL45 "/sys/class/gpio/gpio45/value"
#define VAL46 "/sys/class/gpio/gpio46/value"

/* Reads up to SIZE - 1 bytes of PATH into BUF, zero-terminated.
   Returns the number of bytes read, or -1. */
static inline int floor_read(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t got;

	if (fd < 0)
		return -1;
	got = read(fd, buf, size - 1);
	close(fd);
	if (got < 0)
		return -1;
	buf[got] = '\0';
	return (int)got;
}

/* Writes TEXT to the sysfs file PATH, which takes or refuses it at the
   write.  Returns 0 when the file took it, -1 otherwise.  Built with
   FLOOR_STREAM_WRITES (for the simulated appliance, which models sysfs
   writes through streams alone), a stream with a buffer of its own does it:
   the same calls to the kernel, once the C library's first allocation is
   made. */
static inline int floor_put(const char *path, const char *text)
{
#ifdef FLOOR_STREAM_WRITES
	char buf[128]; /* glibc buffers nothing through a smaller one */
	FILE *f = fopen(path, "w");
	int put;

	if (f == NULL)
		return -1;
	setvbuf(f, buf, _IOFBF, sizeof buf);
	put = fputs(text, f);
	return (fclose(f) != 0 || put < 0) ? -1 : 0;
#else
	size_t n = strlen(text);
	/* The tools' own flags ("w"): the same answer from sysfs, and the file
	   made on the plain tree where bench/run.sh counts instructions. */
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	ssize_t put;

	if (fd < 0)
		return -1;
	put = write(fd, text, n);
	return (close(fd) != 0 || put != (ssize_t)n) ? -1 : 0;
#endif
}

/* Returns 1 when the first line of the board-model entry names the two-fan
   board, 0 otherwise. */
static inline int floor_two_fan_board(void)
{
	char model[64];

	return floor_read("/proc/sysboard/boardmodel", model, sizeof model) > 0 &&
	       strncmp(model, "KRV2-PX", 7) == 0;
}

/* The fan tools' lock, free on the main path: one try.  As the tools, it
   takes only a regular file of its own user under no other name, with no
   more than the lock's mode (the tools would narrow a wider one), and once
   locked it makes sure that the path still names that file.  The
   descriptor stays open: the lock lasts until it is closed or the process
   ends.  Returns the descriptor, or -1. */
static inline int floor_fan_lock(void)
{
	struct stat st, named;
	int fd = open(FAN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);

	if (fd < 0)
		return -1;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != (uid_t)getauxval(AT_EUID) ||
	    st.st_nlink != 1 || (st.st_mode & 07177) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
	    lstat(FAN_LOCK_PATH, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The look at the input line: its direction file, then its value file.
   Returns 1 when the line is in place, 0 when it is not. */
static inline int floor_line_in_place(const char *direction, const char *value)
{
	struct stat st;

	return stat(direction, &st) == 0 && stat(value, &st) == 0;
}

/* The look at a control line, which the tools must keep: a line that an
   interrupted set-up left exported as an input has to be driven again, so
   its direction is read (one read tells both that the line is exported and
   that it is an output), then the value file's existence is tested.
   Returns 1 when the line is an output in place, 0 when it is not. */
static inline int floor_output_in_place(const char *direction, const char *value)
{
	char text[8];
	struct stat st;

	return floor_read(direction, text, sizeof text) == 4 && memcmp(text, "out\n", 4) == 0 &&
	       stat(value, &st) == 0;
}

/* Returns 1 when the two-fan board's three lines are in place, looked at in
   the tools' order. */
static inline int floor_lines_in_place(void)
{
	return floor_output_in_place(DIR45, VAL45) && floor_line_in_place(DIR42, VAL42) &&
	       floor_output_in_place(DIR46, VAL46);
}

#endif
