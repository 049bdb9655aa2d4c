/*
 * Test-only: one seeded sequence of the kernel operations that the tools
 * and other programs perform, one observation line per operation, for the
 * rig's differential run.  The same binary runs in the guest on the real
 * kernel and on the host under the simulated appliance (LD_PRELOAD); the
 * two outputs must be equal line for line.
 *
 *   diffops SEED SEQUENCES OPERATIONS kernel|sim
 *
 * The last word says how to drive line 42's input level, the one thing
 * outside the programs' reach: the chip's fan_int_level parameter, or the
 * sandbox's gpio/input42 file (SIM_ROOT).
 *
 * GPIO: export and unexport of lines 42, 45 and 46; direction writes (in,
 * out, high, low) and reads; value writes and reads; stat and open of the
 * line files.  hiddev: open, the vendor check, usage set and get on the
 * output report, report writes and the reply's input values, on the UPS
 * (hiddev0, answers "Q1"; silent for other commands), another vendor's unit
 * (hiddev1) and a node with no unit (hiddev2).  Clock: a relative sleep, an
 * absolute one and a relative wait for a deadline, against the monotonic
 * clock.  Writes go through stdio streams, as the tools' do, so a write's
 * error shows at the stream's close.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/hiddev.h>
#include <stdarg.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static unsigned long long rng;
static int on_kernel;
static long ops;

static unsigned long long rnd(void)
{
	unsigned long long z = (rng += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

static const char *err_name(int e)
{
	static char other[16];
	switch (e) {
	case 0: return "OK";
	case ENOENT: return "ENOENT";
	case EINVAL: return "EINVAL";
	case EPERM: return "EPERM";
	case EBUSY: return "EBUSY";
	case EIO: return "EIO";
	case ENODEV: return "ENODEV";
	case EACCES: return "EACCES";
	case ENOTTY: return "ENOTTY";
	case EAGAIN: return "EAGAIN";
	case EISDIR: return "EISDIR";
	case ENXIO: return "ENXIO";
	}
	snprintf(other, sizeof(other), "E%d", e);
	return other;
}

/* Text with its newline shown as \n, for one line per observation. */
static const char *shown(const char *text)
{
	static char buf[64];
	size_t n = 0;
	for (; *text && n + 3 < sizeof(buf); text++) {
		if (*text == '\n') {
			buf[n++] = '\\';
			buf[n++] = 'n';
		} else {
			buf[n++] = *text;
		}
	}
	buf[n] = 0;
	return buf;
}

static void obs(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void obs(const char *fmt, ...)
{
	va_list ap;
	printf("%ld ", ops++);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
}

static const int lines[] = { 42, 45, 46 };

/* A stream write as the tools make it: fopen "w", the text, fclose. */
static void stream_write(const char *path, const char *text)
{
	FILE *f;
	int e;

	errno = 0;
	f = fopen(path, "w");
	if (!f) {
		obs("write %s '%s': open %s", path, shown(text), err_name(errno));
		return;
	}
	fputs(text, f);
	errno = 0;
	e = fclose(f) == 0 ? 0 : errno;
	obs("write %s '%s': close %s", path, shown(text), err_name(e));
}

static void stream_read(const char *path)
{
	char buf[64] = "";
	FILE *f;
	size_t n;

	errno = 0;
	f = fopen(path, "r");
	if (!f) {
		obs("read %s: open %s", path, err_name(errno));
		return;
	}
	n = fread(buf, 1, sizeof(buf) - 1, f);
	buf[n] = 0;
	buf[strcspn(buf, "\n")] = 0;
	obs("read %s: '%s' %s", path, buf, ferror(f) ? "error" : "ok");
	fclose(f);
}

static void gpio_op(unsigned long long c)
{
	static const char *const dirs[] = { "in", "out", "high", "low" };
	int line = lines[c % 3];
	char path[64], text[16];

	c /= 3;
	switch (c % 13) {
	case 0:
	case 1:
		snprintf(text, sizeof(text), "%d\n", line);
		stream_write("/sys/class/gpio/export", text);
		break;
	case 2:
		snprintf(text, sizeof(text), "%d\n", line);
		stream_write("/sys/class/gpio/unexport", text);
		break;
	case 3:
	case 4:
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", line);
		stream_write(path, dirs[c / 12 % 4]);
		break;
	case 5:
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", line);
		stream_read(path);
		break;
	case 6:
	case 7:
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", line);
		snprintf(text, sizeof(text), "%d\n", (int)(c / 12 % 2));
		stream_write(path, text);
		break;
	case 8:
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", line);
		stream_read(path);
		break;
	case 9: {
		struct stat st;
		static const char *const what[] = { "", "/direction", "/value" };
		int r;
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d%s", line, what[c / 12 % 3]);
		errno = 0;
		r = stat(path, &st);
		obs("stat %s: %s %s", path, err_name(r ? errno : 0),
		    r ? "-" : S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other");
		break;
	}
	case 10: {
		int fd, flags = c / 12 % 2 ? O_WRONLY : O_RDONLY;
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", line);
		errno = 0;
		fd = open(path, flags | O_CLOEXEC);
		obs("open %s %s: %s", path, flags == O_WRONLY ? "w" : "r", err_name(fd < 0 ? errno : 0));
		if (fd >= 0)
			close(fd);
		break;
	}
	case 11:
		if (c / 12 % 4 == 0) {
			/* The board refuses (or grants again) every request of a line. */
			int refuse = (int)(c / 48 % 2);
			char p[512];
			if (on_kernel) {
				FILE *f = fopen("/sys/module/vmboard/parameters/refuse_request", "w");
				if (f) {
					fputs(refuse ? "Y\n" : "N\n", f);
					fclose(f);
				}
			} else {
				snprintf(p, sizeof(p), "%s/gpio/refuse_export",
					 getenv("SIM_ROOT") ? getenv("SIM_ROOT") : ".");
				if (refuse) {
					FILE *f = fopen(p, "w");
					if (f)
						fclose(f);
				} else {
					unlink(p);
				}
			}
			obs("board %s requests of lines", refuse ? "refuses" : "grants");
			break;
		}
		if (c / 12 % 4 == 1) {
			/* The chip fails (or works again) direction changes of a line. */
			static int failing = -1;
			int fail_line = failing >= 0 ? -1 : lines[c / 48 % 3];
			char p[512], v[16];
			if (on_kernel) {
				FILE *f = fopen("/sys/module/vmboard/parameters/fail_direction", "w");
				if (f) {
					snprintf(v, sizeof(v), "%d\n", fail_line);
					fputs(v, f);
					fclose(f);
				}
			} else {
				snprintf(p, sizeof(p), "%s/gpio/fail%d", getenv("SIM_ROOT") ? getenv("SIM_ROOT") : ".",
					 fail_line >= 0 ? fail_line : failing);
				if (fail_line >= 0) {
					FILE *f = fopen(p, "w");
					if (f)
						fclose(f);
				} else {
					unlink(p);
				}
			}
			if (fail_line >= 0)
				obs("chip fails direction changes of line %d", fail_line);
			else
				obs("chip changes directions of line %d again", failing);
			failing = fail_line;
			break;
		}
		/* fall through */
	case 12: {
		/* Line 42's input level, driven by the board. */
		int level = (int)(c / 12 % 2);
		FILE *f;
		char p[512];
		if (on_kernel)
			snprintf(p, sizeof(p), "/sys/module/vmboard/parameters/fan_int_level");
		else
			snprintf(p, sizeof(p), "%s/gpio/input42", getenv("SIM_ROOT") ? getenv("SIM_ROOT") : ".");
		f = fopen(p, "w");
		if (f) {
			fprintf(f, "%d", level);
			fclose(f);
		}
		obs("board drives line 42 at %d", level);
		break;
	}
	}
}

static long long mono_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void clock_op(unsigned long long c)
{
	long long before = mono_ms(), after;
	struct timespec req = { 0, 150 * 1000000L };
	const char *what;
	int n = 0;

	switch (c % 3) {
	case 0:
		what = "relative sleep of 150 ms";
		clock_nanosleep(CLOCK_MONOTONIC, 0, &req, NULL);
		break;
	case 1: {
		struct timespec at;
		what = "absolute sleep 150 ms ahead";
		clock_gettime(CLOCK_MONOTONIC, &at);
		at.tv_nsec += 150 * 1000000L;
		if (at.tv_nsec >= 1000000000L) {
			at.tv_sec++;
			at.tv_nsec -= 1000000000L;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
		break;
	}
	default: {
		/* A wait for a deadline that sleeps relative to it: on a clock
		 * that sleeps do not move it never ends (cut at 50 rounds). */
		long long end = before + 150;
		what = "relative sleeps to a deadline 150 ms ahead";
		while (mono_ms() < end && n < 50) {
			long long left = end - mono_ms();
			struct timespec r = { 0, (long)(left > 0 ? left : 0) * 1000000L };
			clock_nanosleep(CLOCK_MONOTONIC, 0, &r, NULL);
			n++;
		}
		break;
	}
	}
	after = mono_ms();
	obs("clock %s: monotonic clock moved %s", what,
	    after - before >= 150 ? "by the sleep" : "less than the sleep");
	(void)n;
}

/* ---- hiddev ---------------------------------------------------------- */

static int hid_fd = -1, hid_node = -1, other_plugged = 1;

static int wait_node(const char *path, int present)
{
	int n;
	for (n = 0; n < 500; n++) {
		if ((access(path, F_OK) == 0) == present)
			return 0;
		usleep(20000);
	}
	return -1;
}

/* The unit of another vendor (hiddev1) unplugged or plugged again: its
 * gadget on the kernel, its description file on the simulation. */
static void plug_other(int plug)
{
	const char *node = "/dev/usb/hiddev1";
	int ok = 1;

	if (on_kernel) {
		FILE *f;
		/* hiddev removes the node before it marks the unit gone: the
		 * unplug is over once the USB device itself has gone. */
		char usbdev[4096];
		int have = !plug && realpath("/sys/class/usbmisc/hiddev1/device/..", usbdev) != NULL;
		if (!plug && (f = fopen("/sys/class/udc/dummy_udc.1/soft_connect", "w"))) {
			fputs("disconnect\n", f);
			fclose(f);
		}
		if (!plug)
			ok = wait_node(node, 0) == 0 && (!have || wait_node(usbdev, 0) == 0);
		f = fopen("/sys/kernel/config/usb_gadget/other/UDC", "w");
		if (f) {
			fputs(plug ? "dummy_udc.1\n" : "\n", f);
			fclose(f);
		}
		if (plug)
			ok = wait_node(node, 1) == 0;
	} else {
		char p[512];
		snprintf(p, sizeof(p), "%s/fs/dev/usb/hiddev1", getenv("SIM_ROOT") ? getenv("SIM_ROOT") : ".");
		if (plug) {
			FILE *f = fopen(p, "w");
			if (f) {
				fputs("vendor=0x0591\nout=10\nin=64\n", f);
				fclose(f);
			}
		} else {
			unlink(p);
		}
	}
	other_plugged = plug;
	obs("unit of another vendor %s%s", plug ? "plugged in" : "unplugged", ok ? "" : " (node did not follow)");
}

static void hid_op(unsigned long long c)
{
	struct hiddev_usage_ref ref;
	struct hiddev_report_info ri;
	int r;

	switch (c % 7) {
	case 6:
		plug_other(!other_plugged);
		break;
	case 0: {
		char path[32];
		if (hid_fd >= 0)
			close(hid_fd);
		hid_node = (int)(c / 6 % 3);
		snprintf(path, sizeof(path), "/dev/usb/hiddev%d", hid_node);
		errno = 0;
		hid_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		obs("open %s: %s", path, err_name(hid_fd < 0 ? errno : 0));
		break;
	}
	case 1: {
		struct hiddev_devinfo info;
		if (hid_fd < 0)
			return;
		memset(&info, 0, sizeof(info));
		errno = 0;
		r = ioctl(hid_fd, HIDIOCGDEVINFO, &info);
		obs("hiddev%d HIDIOCGDEVINFO: %s vendor %#x", hid_node, err_name(r < 0 ? errno : 0),
		    r < 0 ? 0 : (unsigned)(info.vendor & 0xffff));
		break;
	}
	case 2: {
		/* Usage set and get on the output report, inside and past its
		 * count of ten. */
		unsigned idx = (unsigned)(c / 6 % 12);
		int e1, e2;
		if (hid_fd < 0)
			return;
		memset(&ref, 0, sizeof(ref));
		ref.report_type = HID_REPORT_TYPE_OUTPUT;
		ref.usage_index = idx;
		ref.value = 'A' + (int)idx;
		errno = 0;
		e1 = ioctl(hid_fd, HIDIOCSUSAGE, &ref) < 0 ? errno : 0;
		ref.value = 0;
		errno = 0;
		e2 = ioctl(hid_fd, HIDIOCGUSAGE, &ref) < 0 ? errno : 0;
		obs("hiddev%d output usage %u: set %s, get %s value %d", hid_node, idx, err_name(e1), err_name(e2),
		    e2 ? 0 : ref.value);
		break;
	}
	case 3:
	case 4: {
		/* A command: "Q1\r" is answered, "XY\r" is met with silence. */
		const char *cmd = c % 6 == 3 ? "Q1\r" : "XY\r";
		unsigned i;
		int e = 0;
		if (hid_fd < 0)
			return;
		for (i = 0; i < 10 && !e; i++) {
			memset(&ref, 0, sizeof(ref));
			ref.report_type = HID_REPORT_TYPE_OUTPUT;
			ref.usage_index = i;
			ref.value = i < strlen(cmd) ? (unsigned char)cmd[i] : 0;
			errno = 0;
			if (ioctl(hid_fd, HIDIOCSUSAGE, &ref) < 0)
				e = errno;
		}
		memset(&ri, 0, sizeof(ri));
		ri.report_type = HID_REPORT_TYPE_OUTPUT;
		ri.num_fields = 1;
		errno = 0;
		if (!e && ioctl(hid_fd, HIDIOCSREPORT, &ri) < 0)
			e = errno;
		obs("hiddev%d send %s: %s", hid_node, cmd[0] == 'Q' ? "Q1" : "XY", err_name(e));
		break;
	}
	case 5: {
		/* The reply: a second's wait, then the queued events and the
		 * input values through the first zero. */
		char text[80];
		unsigned i;
		int e = 0, n = 0;
		char events[520];
		ssize_t got;
		int re;
		if (hid_fd < 0)
			return;
		sleep(1);
		errno = 0;
		got = read(hid_fd, events, sizeof(events));
		re = got < 0 ? errno : 0;
		for (i = 0; i < 64 && n < (int)sizeof(text) - 1; i++) {
			memset(&ref, 0, sizeof(ref));
			ref.report_type = HID_REPORT_TYPE_INPUT;
			ref.usage_index = i;
			errno = 0;
			if (ioctl(hid_fd, HIDIOCGUSAGE, &ref) < 0) {
				e = errno;
				break;
			}
			if ((ref.value & 0xff) == 0)
				break;
			text[n++] = (ref.value & 0xff) == '\r' ? '|' : (char)(ref.value & 0xff);
		}
		text[n] = 0;
		obs("hiddev%d read: %s %s, input values: %s '%s'", hid_node, err_name(re),
		    got > 0 ? "events" : "none", err_name(e), text);
		break;
	}
	}
}

int main(int argc, char **argv)
{
	long seqs, per, s, i;

	if (argc != 5) {
		fprintf(stderr, "usage: diffops SEED SEQUENCES OPERATIONS kernel|sim\n");
		return 2;
	}
	rng = strtoull(argv[1], NULL, 10);
	seqs = atol(argv[2]);
	per = atol(argv[3]);
	on_kernel = strcmp(argv[4], "kernel") == 0;
	setvbuf(stdout, NULL, _IOLBF, 0);
	for (s = 0; s < seqs; s++) {
		/* Each sequence draws its mix: mostly GPIO, some hiddev, a few
		 * clock operations (they take real time). */
		printf("sequence %ld\n", s);
		for (i = 0; i < per; i++) {
			unsigned long long a = rnd(), b = rnd();
			if (a % 100 < 75)
				gpio_op(b);
			else if (a % 100 < 96)
				hid_op(b);
			else
				clock_op(b);
		}
	}
	if (hid_fd >= 0)
		close(hid_fd);
	printf("diffops sequences %ld operations %ld\n", seqs, ops);
	return 0;
}
