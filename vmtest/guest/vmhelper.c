/*
 * Test-only helper for the VM rig, linked statically so that it runs in the
 * busybox initramfs as well as on the host.
 *
 *   vmhelper upsd DEVICE DESCRIPTION [HEARD]
 *       Plays the UPS on the gadget side of a HID function (/dev/hidgN).
 *       DESCRIPTION uses the simulated appliance's hiddev description
 *       format, so one scenario file drives both: each "on CMD=REPLY" line
 *       answers CMD with one input report (several lines for one command
 *       answer in turn, the last repeats); "silent" and commands without a
 *       line get no report at all.  Other lines are ignored.  Every command
 *       received is appended to HEARD, one line each, C-escaped as the
 *       simulated appliance's trace writes it.
 *   vmhelper holdlock FILE READYFILE WATCHFILE
 *       Takes an exclusive flock on FILE, creates READYFILE, and holds the
 *       lock until WATCHFILE is not empty (at most 20 s), then a moment
 *       longer.
 *   vmhelper asuser UID PROGRAM [ARGS...]
 *       Runs PROGRAM as user and group UID, with no supplementary groups:
 *       another local user than root.
 *   vmhelper ptyrun SCRIPT PROGRAM [ARGS...]
 *       Runs PROGRAM on a fresh pseudo-terminal and copies everything it
 *       writes to standard output.  SCRIPT lines: "expect TEXT" waits until
 *       the output holds TEXT (after the previous match), "send TEXT" types
 *       it; both take the escapes \r \n \t \\ \xHH.  The exit status is the
 *       program's, or 125 when an expectation timed out.
 *   vmhelper ptycont SECONDS PROGRAM [ARGS...]
 *       Runs PROGRAM (the console) on a fresh pseudo-terminal, chooses unit
 *       1 and starts the query cycle; once a row shows, sends PROGRAM
 *       SIGCONT every 0.1 s for SECONDS, then stops the cycle with a key
 *       and leaves. Copies what PROGRAM wrote to standard output, then a
 *       last line with the rows begun meanwhile. Exits 0 when no more than
 *       SECONDS + 1 rows began during the signals (each waits a second for
 *       its reply), every row showed its own reply (a Q1 reply begins with
 *       '(', a charge reply does not) and PROGRAM ended with status 0.
 *   vmhelper killafter PATH TEXT PROGRAM [ARGS...]
 *       Runs PROGRAM under ptrace and kills it with SIGKILL as soon as its
 *       first write of TEXT and a newline to PATH has returned, before it
 *       does anything else: a run killed right after that write.  Exits 0
 *       when it was killed there, 3 when PROGRAM ended without reaching it.
 *   vmhelper logcheck FILE
 *       Exits 0 when FILE is made of whole command-log entries ("\n", a
 *       24-character date and "\n", a line ending in "\n"), and says how
 *       many; 1 with the offset of the first cut entry otherwise.
 *   vmhelper fullpipe FD READYFILE GOFILE OUTFILE PROGRAM [ARGS...]
 *       Runs PROGRAM with its descriptor FD (1 or 2; the other one is
 *       vmhelper's own) on a pipe that is already full and that nobody
 *       reads, and writes "blocked" to READYFILE once PROGRAM sleeps in a
 *       write to it ("not blocked" when it ends or does not get there
 *       within 20 s).  Once GOFILE exists (at most 60 s later) the pipe is
 *       read: what PROGRAM wrote goes to OUTFILE, the exit status is
 *       PROGRAM's.  Needs /proc of the guest.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define REPORT_LEN 64
#define MAX_RULES 32
#define MAX_TEXT 256

static size_t unescape(const char *in, char *out, size_t cap)
{
	size_t n = 0;

	while (*in && n < cap) {
		char c = *in++;
		if (c == '\\' && *in) {
			char e = *in++;
			switch (e) {
			case 'r': c = '\r'; break;
			case 'n': c = '\n'; break;
			case 't': c = '\t'; break;
			case 'x': {
				char hex[3] = { 0, 0, 0 };
				if (in[0] && in[1]) {
					hex[0] = in[0];
					hex[1] = in[1];
					in += 2;
				}
				c = (char)strtoul(hex, NULL, 16);
				break;
			}
			default: c = e; break;
			}
		}
		out[n++] = c;
	}
	return n;
}

/* ---- upsd ---------------------------------------------------------- */

struct rule {
	char cmd[MAX_TEXT];
	size_t cmd_len;
	char reply[MAX_TEXT];
	size_t reply_len;
	int silent;
};

static struct rule rules[MAX_RULES];
static int rule_count;
static int answered[MAX_RULES];

struct pending {
	unsigned char data[REPORT_LEN];
};
static struct pending queue[8];
static int queue_len;

static void queue_report(const char *bytes, size_t len)
{
	if (queue_len == (int)(sizeof(queue) / sizeof(queue[0])))
		return;
	memset(queue[queue_len].data, 0, REPORT_LEN);
	memcpy(queue[queue_len].data, bytes, len > REPORT_LEN ? REPORT_LEN : len);
	queue_len++;
}

static int load_description(const char *path)
{
	char line[1024];
	FILE *f = fopen(path, "r");

	if (!f) {
		perror(path);
		return -1;
	}
	while (fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = 0;
		if (strncmp(line, "on ", 3) == 0 && rule_count < MAX_RULES) {
			char *eq = strchr(line + 3, '=');
			struct rule *r = &rules[rule_count++];
			if (!eq)
				continue;
			*eq = 0;
			r->cmd_len = unescape(line + 3, r->cmd, sizeof(r->cmd));
			if (strcmp(eq + 1, "silent") == 0)
				r->silent = 1;
			else
				r->reply_len = unescape(eq + 1, r->reply, sizeof(r->reply));
		}
	}
	fclose(f);
	return 0;
}

/* The command is the output values through the first CR, or the nonzero
 * prefix when no CR was sent. */
static size_t command_of(const unsigned char *rep, size_t len)
{
	size_t i;

	for (i = 0; i < len; i++) {
		if (rep[i] == '\r')
			return i + 1;
		if (rep[i] == 0)
			return i;
	}
	return len;
}

static void answer(const unsigned char *cmd, size_t len)
{
	int i, first = -1, chosen = -1, seen = 0;

	for (i = 0; i < rule_count; i++) {
		if (rules[i].cmd_len != len || memcmp(rules[i].cmd, cmd, len) != 0)
			continue;
		if (first < 0)
			first = i;
		chosen = i;
		if (seen++ == answered[first]) {
			break;
		}
	}
	if (first < 0)
		return;
	answered[first]++;
	if (!rules[chosen].silent)
		queue_report(rules[chosen].reply, rules[chosen].reply_len);
}

/* One received command as a line of HEARD: \n \r \t \\ \" and \xHH for
 * other bytes outside printable ASCII. */
static void note_heard(int heard, const unsigned char *cmd, size_t len)
{
	char line[REPORT_LEN * 4 + 2];
	size_t i, n = 0;

	for (i = 0; i < len; i++) {
		unsigned char c = cmd[i];
		const char *esc = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" :
				  c == '\\' ? "\\\\" : c == '"' ? "\\\"" : NULL;
		if (esc) {
			memcpy(line + n, esc, 2);
			n += 2;
		} else if (c < 0x20 || c >= 0x7f) {
			n += (size_t)snprintf(line + n, sizeof(line) - n, "\\x%02x", c);
		} else {
			line[n++] = (char)c;
		}
	}
	line[n++] = '\n';
	if (write(heard, line, n) != (ssize_t)n)
		perror("heard");
}

static int cmd_upsd(const char *dev, const char *desc, const char *heard_path)
{
	int fd, heard = -1;

	if (load_description(desc) < 0)
		return 1;
	if (heard_path) {
		heard = open(heard_path, O_WRONLY | O_APPEND | O_CREAT, 0644);
		if (heard < 0) {
			perror(heard_path);
			return 1;
		}
	}
	fd = open(dev, O_RDWR | O_NONBLOCK);
	if (fd < 0) {
		perror(dev);
		return 1;
	}
	for (;;) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		unsigned char buf[REPORT_LEN];
		ssize_t n;

		if (queue_len > 0)
			p.events |= POLLOUT;
		if (poll(&p, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("poll");
			return 1;
		}
		if (p.revents & POLLIN) {
			n = read(fd, buf, sizeof(buf));
			if (n > 0 && heard >= 0)
				note_heard(heard, buf, command_of(buf, (size_t)n));
			if (n > 0)
				answer(buf, command_of(buf, (size_t)n));
		}
		if ((p.revents & POLLOUT) && queue_len > 0) {
			n = write(fd, queue[0].data, REPORT_LEN);
			if (n == REPORT_LEN) {
				memmove(&queue[0], &queue[1],
					sizeof(queue[0]) * (size_t)(queue_len - 1));
				queue_len--;
			}
		}
		if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
			/* The host side went away (gadget unbound): try again
			 * later rather than spinning. */
			usleep(10000);
		}
	}
}

/* ---- holdlock ------------------------------------------------------ */

/* Holds the lock until the program under test has shown that it waited
 * (WATCH, its standard error, is no longer empty) and a little longer, so
 * that at least one refusal is seen however slow the machine is. */
static int cmd_holdlock(const char *path, const char *ready, const char *watch)
{
	int fd = open(path, O_RDWR | O_CREAT, 0644);
	int rf, i;
	struct stat st;

	if (fd < 0 || flock(fd, LOCK_EX) != 0) {
		perror(path);
		return 1;
	}
	rf = open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (rf >= 0)
		close(rf);
	for (i = 0; i < 2000; i++) {
		if (stat(watch, &st) == 0 && st.st_size > 0)
			break;
		usleep(10000);
	}
	usleep(150000);
	return 0;
}

/* ---- asuser -------------------------------------------------------- */

static int cmd_asuser(const char *uid_arg, char **argv)
{
	const unsigned id = (unsigned)strtoul(uid_arg, NULL, 10);

	if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0) {
		perror("asuser");
		return 126;
	}
	execv(argv[0], argv);
	perror(argv[0]);
	return 127;
}

/* ---- ptyrun -------------------------------------------------------- */

static char output[1 << 16];
static size_t output_len, matched_to, total_read;

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Copies what the program wrote so far; returns -1 once the pty closed. */
static int pump(int master, int timeout_ms)
{
	struct pollfd p = { .fd = master, .events = POLLIN };
	char buf[4096];
	ssize_t n;

	if (poll(&p, 1, timeout_ms) <= 0)
		return 0;
	n = read(master, buf, sizeof(buf));
	if (n <= 0)
		return -1;
	if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n)
		return -1;
	fflush(stdout);
	total_read += (size_t)n;
	if (output_len + (size_t)n <= sizeof(output)) {
		memcpy(output + output_len, buf, (size_t)n);
		output_len += (size_t)n;
	}
	return 0;
}

static int expect(int master, const char *text, size_t len, long timeout_ms)
{
	long end = now_ms() + timeout_ms;

	for (;;) {
		if (output_len >= matched_to + len) {
			void *at = memmem(output + matched_to, output_len - matched_to,
					  text, len);
			if (at) {
				matched_to = (size_t)((char *)at - output) + len;
				return 0;
			}
		}
		if (now_ms() > end || pump(master, 50) < 0)
			return -1;
	}
}

/* In the child: PROGRAM in a session of its own on the pty's slave as its
 * controlling terminal and standard descriptors, with the same line
 * settings everywhere; SIGHUP ignored, as nohup leaves it, when asked. */
static void exec_on_pty(int master, char **argv, int ignore_hangup)
{
	struct termios tio;
	int slave;

	setsid();
	slave = open(ptsname(master), O_RDWR);
	if (slave < 0)
		_exit(126);
	ioctl(slave, TIOCSCTTY, 0);
	tcgetattr(slave, &tio);
	cfmakeraw(&tio);
	tio.c_iflag |= ICRNL;
	tio.c_oflag |= OPOST | ONLCR;
	tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOE | ECHOK;
	tcsetattr(slave, TCSANOW, &tio);
	if (ignore_hangup)
		signal(SIGHUP, SIG_IGN);
	dup2(slave, 0);
	dup2(slave, 1);
	dup2(slave, 2);
	if (slave > 2)
		close(slave);
	close(master);
	execv(argv[0], argv);
	_exit(127);
}

static int cmd_ptyrun(const char *script, char **argv)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	char line[1024], text[MAX_TEXT];
	FILE *f;
	pid_t pid;
	int status = 0, timed_out = 0, exited = 0, hold;

	if (master < 0 || grantpt(master) || unlockpt(master)) {
		perror("pty");
		return 1;
	}
	/* The terminal stays open here until the program's output is all read:
	 * once the last slave closes, a master read may report the end while
	 * the program's last bytes are still on their way through the tty
	 * layer (seen on 6.12). The end is the program's exit and a quiet pty. */
	hold = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (hold < 0) {
		perror("pty");
		return 1;
	}
	pid = fork();
	if (pid == 0)
		exec_on_pty(master, argv, 0);
	f = fopen(script, "r");
	while (f && fgets(line, sizeof(line), f)) {
		size_t n;
		line[strcspn(line, "\n")] = 0;
		if (strncmp(line, "expect ", 7) == 0) {
			n = unescape(line + 7, text, sizeof(text));
			if (expect(master, text, n, 30000) < 0) {
				fprintf(stderr, "ptyrun: timed out waiting for: %s\n", line + 7);
				timed_out = 1;
				break;
			}
		} else if (strncmp(line, "send ", 5) == 0) {
			n = unescape(line + 5, text, sizeof(text));
			if (write(master, text, n) != (ssize_t)n)
				break;
		}
	}
	if (f)
		fclose(f);
	if (timed_out)
		kill(pid, SIGKILL);
	{
		long end = now_ms() + 30000;
		int quiet = 0;
		for (;;) {
			size_t before = total_read;
			if (pump(master, 100) < 0)
				break;
			quiet = total_read == before ? quiet + 1 : 0;
			if (!exited && waitpid(pid, &status, WNOHANG) == pid)
				exited = 1;
			else if (exited && quiet >= 3)
				break;
			if (now_ms() > end) {
				kill(pid, SIGKILL);
				timed_out = 1;
				break;
			}
		}
		if (!exited)
			waitpid(pid, &status, 0);
	}
	close(hold);
	if (timed_out)
		return 125;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* ---- fullpipe ------------------------------------------------------ */

static ssize_t read_small(const char *path, char *buf, size_t cap)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, cap - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* Whether PID sleeps in a write to a pipe: the kernel names the pipe's
 * wait (wchan), or the call in progress is write on descriptor FD
 * (syscall), for kernels that show no wait channel. */
static int blocked_writing(pid_t pid, unsigned long out_fd)
{
	char path[64], buf[512];
	const char *state;
	long nr;
	unsigned long fd;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	if (read_small(path, buf, sizeof(buf)) <= 0)
		return 0;
	state = strrchr(buf, ')');
	if (!state || state[1] != ' ' || state[2] != 'S')
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/wchan", (int)pid);
	if (read_small(path, buf, sizeof(buf)) > 0 && strstr(buf, "pipe_write"))
		return 1;
	snprintf(path, sizeof(path), "/proc/%d/syscall", (int)pid);
	if (read_small(path, buf, sizeof(buf)) > 0 &&
	    sscanf(buf, "%ld %lx", &nr, &fd) == 2 && nr == SYS_write && fd == out_fd)
		return 1;
	return 0;
}

/* Whole or not at all for a reader that waits for PATH to appear. */
static void put_file(const char *path, const char *text)
{
	char tmp[PATH_MAX];
	int fd;

	snprintf(tmp, sizeof(tmp), "%s.tmp", path);
	fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) ||
	    rename(tmp, path) != 0)
		perror(path);
	if (fd >= 0)
		close(fd);
}

static int cmd_fullpipe(const char *fd_arg, const char *ready, const char *go, const char *out,
			char **argv)
{
	int out_fd = atoi(fd_arg);
	static char chunk[4096];
	char buf[4096];
	size_t filled = 0;
	int p[2], status = 0, blocked = 0, outfd, i;
	pid_t pid;
	ssize_t n;
	struct stat st;

	if (out_fd != 1 && out_fd != 2) {
		fprintf(stderr, "fullpipe: FD is 1 or 2\n");
		return 1;
	}
	if (pipe(p) != 0 || fcntl(p[1], F_SETFL, O_NONBLOCK) != 0) {
		perror("pipe");
		return 1;
	}
	memset(chunk, 'x', sizeof(chunk));
	while ((n = write(p[1], chunk, sizeof(chunk))) > 0)
		filled += (size_t)n;
	while (write(p[1], chunk, 1) == 1)
		filled++;
	/* The program must block, not see EAGAIN: the flag is shared with it. */
	if (fcntl(p[1], F_SETFL, 0) != 0) {
		perror("fcntl");
		return 1;
	}
	pid = fork();
	if (pid < 0) {
		perror("fork");
		return 1;
	}
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);

		if (null >= 0)
			dup2(null, 0);
		dup2(p[1], out_fd);
		close(p[0]);
		close(p[1]);
		execv(argv[0], argv);
		_exit(127);
	}
	close(p[1]);
	for (i = 0; i < 2000 && !blocked; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid) {
			pid = -1;
			break;
		}
		blocked = blocked_writing(pid, (unsigned long)out_fd);
		if (!blocked)
			usleep(10000);
	}
	put_file(ready, blocked ? "blocked\n" : "not blocked\n");
	for (i = 0; blocked && i < 6000 && stat(go, &st) != 0; i++)
		usleep(10000);
	outfd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (outfd < 0) {
		perror(out);
		return 1;
	}
	while ((n = read(p[0], buf, sizeof(buf))) > 0) {
		size_t skip = filled < (size_t)n ? filled : (size_t)n;

		filled -= skip;
		if ((size_t)n > skip &&
		    write(outfd, buf + skip, (size_t)n - skip) != (ssize_t)((size_t)n - skip))
			perror(out);
	}
	close(outfd);
	if (pid > 0 && waitpid(pid, &status, 0) != pid)
		return 1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Rows begun so far: the row headers in the console's log, ./CmdLogFile. */
static int rows_logged(void)
{
	static char log[1 << 20];
	static const char row[] = "The QZSeriesCmd:";
	int fd = open("CmdLogFile", O_RDONLY), rows = 0;
	ssize_t n;
	char *at, *end;

	if (fd < 0)
		return 0;
	n = read(fd, log, sizeof(log));
	close(fd);
	end = log + (n > 0 ? n : 0);
	for (at = log; at < end && (at = memmem(at, (size_t)(end - at), row, sizeof(row) - 1)); at++)
		rows++;
	return rows;
}

/* ---- ptyhup --------------------------------------------------------
 * vmhelper ptyhup SECONDS PROGRAM [ARGS...]
 * Starts PROGRAM (the console) on a new terminal with SIGHUP ignored, as
 * nohup does, chooses unit 1 and starts the query cycle; once a row shows,
 * closes the terminal. What PROGRAM wrote before that is copied to standard
 * output, then a last line with the time it took to end. Exits 0 when
 * PROGRAM then ended with status 0 within SECONDS, 1 otherwise (it is
 * killed). */
static int cmd_ptyhup(int seconds, char **argv)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	pid_t pid;
	int status = 0;
	long end;
	static const char typed[] = "1\ncontinue\n";
	static const char row[] = "The QZSeriesCmd:";
	static const char prompt[] = "Enter Num:";

	if (master < 0 || grantpt(master) || unlockpt(master)) {
		perror("pty");
		return 1;
	}
	pid = fork();
	if (pid == 0)
		exec_on_pty(master, argv, 1);
	output_len = matched_to = 0;
	if (expect(master, prompt, sizeof(prompt) - 1, 30000) < 0 ||
	    write(master, typed, sizeof(typed) - 1) != (ssize_t)(sizeof(typed) - 1) ||
	    expect(master, row, sizeof(row) - 1, 30000) < 0) {
		fprintf(stderr, "ptyhup: the cycle never started\n");
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		return 1;
	}
	close(master);
	{
		long closed = now_ms(), took;
		int rows_at_close = rows_logged();
		char path[64], what[256] = "";

		/* Waits three times the limit, so that a failure says how late it was. */
		end = closed + 3L * seconds * 1000L;
		snprintf(path, sizeof(path), "/proc/%d/wchan", (int)pid);
		while (waitpid(pid, &status, WNOHANG) != pid) {
			if (now_ms() > end) {
				read_small(path, what, sizeof(what));
				fprintf(stderr, "ptyhup: still running %d s after the hang-up (in %s)\n",
					3 * seconds, what[0] ? what : "?");
				kill(pid, SIGKILL);
				waitpid(pid, NULL, 0);
				return 1;
			}
			if (!what[0] && now_ms() > closed + seconds * 1000L)
				read_small(path, what, sizeof(what));
			usleep(50000);
		}
		took = now_ms() - closed;
		if (took > seconds * 1000L) {
			fprintf(stderr, "ptyhup: ended %ld ms after the hang-up, past %d s (was in %s), %d rows begun after it\n",
				took, seconds, what[0] ? what : "?", rows_logged() - rows_at_close);
			return 1;
		}
		printf("\nended %ld ms after the hang-up, %d rows begun after it\n", took,
		       rows_logged() - rows_at_close);
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "ptyhup: ended with wait status %d\n", status);
		return 1;
	}
	return 0;
}

/* ---- ptycont ------------------------------------------------------- */

/* Occurrences of text in the output copied so far. */
static int count_in_output(const char *text)
{
	size_t len = strlen(text), at = 0;
	int n = 0;
	char *hit;

	while (at < output_len &&
	       (hit = memmem(output + at, output_len - at, text, len)) != NULL) {
		n++;
		at = (size_t)(hit - output) + len;
	}
	return n;
}

/* Rows that showed another row's reply, or none: a Q1 row's reply is the
 * status text, which begins with '('; a charge row's is not. */
static int rows_with_another_reply(void)
{
	static const char row[] = "The QZSeriesCmd:", reply[] = "The receive data is :";
	size_t at = 0;
	int wrong = 0;
	char *hit;

	while ((hit = memmem(output + at, output_len - at, row, sizeof(row) - 1)) != NULL) {
		char *cmd = hit + sizeof(row) - 1, *next, *got;
		size_t rest;

		at = (size_t)(cmd - output);
		rest = output_len - at;
		next = memmem(cmd, rest, row, sizeof(row) - 1);
		got = memmem(cmd, next ? (size_t)(next - cmd) : rest, reply, sizeof(reply) - 1);
		if (got && got + sizeof(reply) - 1 < output + output_len) {
			int status_reply = got[sizeof(reply) - 1] == '(';
			int status_row = rest >= 2 && cmd[0] == 'Q' && cmd[1] == '1';
			if (status_reply != status_row)
				wrong++;
		} else if (next) {
			wrong++; /* a row done without a reply */
		}
	}
	return wrong;
}

static int cmd_ptycont(int seconds, char **argv)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY), hold, status = 0, rows, wrong, exited = 0;
	pid_t pid;
	long start, end, next;
	static const char typed[] = "1\ncontinue\n";
	static const char row[] = "The QZSeriesCmd:";
	static const char prompt[] = "Enter Num:";
	static const char done[] = "The QZSeriesCmd test completely!";
	static const char command[] = "Command:";

	if (master < 0 || grantpt(master) || unlockpt(master)) {
		perror("pty");
		return 1;
	}
	hold = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	pid = fork();
	if (pid == 0)
		exec_on_pty(master, argv, 0);
	output_len = matched_to = 0;
	if (expect(master, prompt, sizeof(prompt) - 1, 30000) < 0 ||
	    write(master, typed, sizeof(typed) - 1) != (ssize_t)(sizeof(typed) - 1) ||
	    expect(master, row, sizeof(row) - 1, 30000) < 0) {
		fprintf(stderr, "ptycont: the cycle never started\n");
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		return 1;
	}
	rows = count_in_output(row);
	start = now_ms();
	end = start + seconds * 1000L;
	for (next = start; now_ms() < end; next += 100) {
		kill(pid, SIGCONT);
		while (now_ms() < next + 100 && now_ms() < end)
			pump(master, (int)(next + 100 - now_ms()));
	}
	rows = count_in_output(row) - rows;
	matched_to = output_len;
	if (write(master, "x", 1) != 1 || expect(master, done, sizeof(done) - 1, 30000) < 0 ||
	    expect(master, command, sizeof(command) - 1, 30000) < 0 ||
	    write(master, "exit\n", 5) != 5 || expect(master, prompt, sizeof(prompt) - 1, 30000) < 0 ||
	    write(master, "0\n", 2) != 2) {
		fprintf(stderr, "ptycont: the cycle did not end at a key\n");
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		return 1;
	}
	for (end = now_ms() + 30000;;) {
		if (pump(master, 100) < 0)
			break;
		if (!exited && waitpid(pid, &status, WNOHANG) == pid)
			exited = 1;
		else if (exited)
			break;
		if (now_ms() > end) {
			kill(pid, SIGKILL);
			break;
		}
	}
	if (!exited)
		waitpid(pid, &status, 0);
	if (hold >= 0)
		close(hold);
	wrong = rows_with_another_reply();
	printf("\n%d rows began in %d s of continue signals every 0.1 s, %d with another row's reply\n",
	       rows, seconds, wrong);
	if (rows > seconds + 1) {
		fprintf(stderr, "ptycont: %d rows began in %d s\n", rows, seconds);
		return 1;
	}
	if (wrong > 0) {
		fprintf(stderr, "ptycont: %d rows showed another row's reply\n", wrong);
		return 1;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "ptycont: ended with wait status %d\n", status);
		return 1;
	}
	return 0;
}

/* ---- logcheck ------------------------------------------------------ */

static int cmd_logcheck(const char *path)
{
	static char log[1 << 20];
	int fd = open(path, O_RDONLY), entries = 0;
	ssize_t n;
	size_t at = 0, len;

	if (fd < 0) {
		perror(path);
		return 1;
	}
	n = read(fd, log, sizeof(log));
	close(fd);
	len = n > 0 ? (size_t)n : 0;
	while (at < len) {
		char *end;
		if (log[at] != '\n' || at + 26 > len || log[at + 25] != '\n' ||
		    (end = memchr(log + at + 26, '\n', len - at - 26)) == NULL) {
			printf("cut entry at byte %zu of %zu\n", at, len);
			return 1;
		}
		entries++;
		at = (size_t)(end - log) + 1;
	}
	printf("%d whole entries, %zu bytes\n", entries, len);
	return 0;
}

/* Whether the tracee's write of `len` bytes at `addr` to `fd` is TEXT "\n" to PATH. */
static int is_chosen_write(pid_t pid, unsigned long long fd, unsigned long long addr,
			   unsigned long long len, const char *path, const char *text)
{
	char want[64], got[64], link[64], target[PATH_MAX];
	int n = snprintf(want, sizeof want, "%s\n", text);
	if (n <= 0 || (size_t)n >= sizeof want || len != (unsigned long long)n)
		return 0;
	struct iovec local = {got, (size_t)n};
	struct iovec remote = {(void *)(uintptr_t)addr, (size_t)n};
	if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != n || memcmp(got, want, (size_t)n) != 0)
		return 0;
	snprintf(link, sizeof link, "/proc/%d/fd/%llu", (int)pid, fd);
	ssize_t t = readlink(link, target, sizeof target - 1);
	if (t < 0)
		return 0;
	target[t] = '\0';
	return strcmp(target, path) == 0;
}

static int cmd_killafter(const char *path, const char *text, char **argv)
{
	pid_t pid = fork();
	if (pid < 0)
		return 2;
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		execvp(argv[0], argv);
		_exit(127);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return 2;
	ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
	int armed = 0;
	int sig = 0;
	for (;;) {
		if (ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)sig) != 0)
			return 2;
		sig = 0;
		if (waitpid(pid, &status, 0) != pid)
			return 2;
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			fprintf(stderr, "killafter: %s ended before writing %s to %s\n", argv[0], text, path);
			return 3;
		}
		if (!WIFSTOPPED(status))
			continue;
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			/* A signal for the program: delivered, except the tracer's own stops. */
			sig = WSTOPSIG(status) == SIGSTOP || WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
			continue;
		}
		struct __ptrace_syscall_info info;
		memset(&info, 0, sizeof info);
		if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0)
			return 2;
		if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
			armed = info.entry.nr == SYS_write &&
				is_chosen_write(pid, info.entry.args[0], info.entry.args[1], info.entry.args[2],
						path, text);
		} else if (info.op == PTRACE_SYSCALL_INFO_EXIT && armed) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return 0;
		}
	}
}

int main(int argc, char **argv)
{
	if (argc >= 4 && strcmp(argv[1], "upsd") == 0)
		return cmd_upsd(argv[2], argv[3], argc >= 5 ? argv[4] : NULL);
	if (argc >= 5 && strcmp(argv[1], "holdlock") == 0)
		return cmd_holdlock(argv[2], argv[3], argv[4]);
	if (argc >= 4 && strcmp(argv[1], "asuser") == 0)
		return cmd_asuser(argv[2], &argv[3]);
	if (argc >= 4 && strcmp(argv[1], "ptyrun") == 0)
		return cmd_ptyrun(argv[2], &argv[3]);
	if (argc >= 7 && strcmp(argv[1], "fullpipe") == 0)
		return cmd_fullpipe(argv[2], argv[3], argv[4], argv[5], &argv[6]);
	if (argc >= 4 && strcmp(argv[1], "ptyhup") == 0)
		return cmd_ptyhup(atoi(argv[2]), &argv[3]);
	if (argc >= 4 && strcmp(argv[1], "ptycont") == 0)
		return cmd_ptycont(atoi(argv[2]), &argv[3]);
	if (argc >= 3 && strcmp(argv[1], "logcheck") == 0)
		return cmd_logcheck(argv[2]);
	if (argc >= 5 && strcmp(argv[1], "killafter") == 0)
		return cmd_killafter(argv[2], argv[3], &argv[4]);
	fprintf(stderr, "usage: vmhelper upsd DEV DESC [HEARD] | holdlock FILE READY WATCH | "
			"asuser UID PROGRAM [ARGS...] | "
			"ptyrun SCRIPT PROGRAM [ARGS...] | "
			"fullpipe FD READY GO OUT PROGRAM [ARGS...] | ptyhup SECONDS PROGRAM [ARGS...] | "
			"ptycont SECONDS PROGRAM [ARGS...] | logcheck FILE | killafter PATH TEXT PROGRAM [ARGS...]\n");
	return 2;
}
