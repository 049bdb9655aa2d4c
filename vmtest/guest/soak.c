/*
 * Test-only: the rig's seeded soak, run in the guest on the real kernel
 * (static, busybox initramfs).
 *
 *   soak SECONDS SEED ARCH
 *
 * Runs ventctl (every request and malformed words), ventstat, gridwatch on
 * the UPS node and on another vendor's node, and console sessions on
 * pseudo-terminals, several at once, for SECONDS of guest time: the first
 * half on the single-fan board, the second on the two-fan board.  Faults
 * arrive at random moments: SIGKILL, SIGSTOP with a SIGCONT after a short
 * or a long delay (longer than the fan lock's 5 s wait), bursts of SIGCONT,
 * SIGHUP and terminal closes on consoles, the UPS unplugged and plugged
 * again, silent or slow, a fan line unexported or made an input by another
 * program, a slow GPIO line and the consoles' log file system full.
 *
 * Every choice (what to start, which fault, which slot, how long) comes from
 * the seed at a fixed number of draws per 100 ms tick, whatever happened
 * before, so one seed replays one schedule; the outcomes depend on timing.
 * The invariants are checked as the runs end and on the chip's record of
 * every change of lines 45 and 46 (vmboard's fan_record_take); each
 * violation is printed with the seed, the time and the runs involved.
 * The last line:
 *
 *   soak ARCH KERNEL seconds S runs N faults F violations V seed X
 *
 * Exit status 0 only when V is 0 and every kind of run and fault occurred.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define TICK_MS 100
#define SLOTS 8
#define FAN_LOCK "/run/fangpio.lock"
#define PARAMS "/sys/module/vmboard/parameters/"
#define LOGFS "/tmp/soaklog"
#define SCRATCH "/tmp/soak"
/* The fan tools wait 5 s for the lock; the rest is their work under TCG. */
#define FAN_BOUND_MS 20000L
/* gridwatch: 10000 lock polls of 0.1 s, then two queries of up to 20 tries
 * of about a second each (and a read retry). */
#define GRIDWATCH_BOUND_MS 1120000L
#define CONSOLE_LEAVE_BOUND_MS 60000L
#define CONSOLE_HANGUP_BOUND_MS 30000L
#define CONSOLE_STEP_MS 40000L
#define END_WAIT_MS 150000L

enum kind { K_VENTCTL, K_VENTCTL_WORDS, K_VENTSTAT, K_GRIDWATCH, K_GRIDWATCH_OTHER, K_CONSOLE, K_COUNT };
static const char *const kind_name[K_COUNT] = { "ventctl", "ventctl_words", "ventstat", "gridwatch",
						"gridwatch_other", "console" };
static const int kind_limit[K_COUNT] = { 3, 2, 2, 2, 1, 2 };

enum fault { F_KILL, F_STOP, F_STOP_LONG, F_CONT_BURST, F_HUP, F_CLOSE, F_UNPLUG, F_SILENT, F_SLOW_UPS,
	     F_UNEXPORT, F_INPUT, F_SLOW_LINE, F_LOG_FULL, F_COUNT };
static const char *const fault_name[F_COUNT] = { "kill", "stop", "stop_long", "cont_burst", "hangup",
						 "close", "unplug", "silent", "slow_ups", "unexport",
						 "input", "slow_line", "log_full" };

/* ventctl's requests: words, what they ask (45's level, -1: usage), FAN_MIN */
struct request {
	int argc;
	const char *argv[3];
	int max_level; /* line 45 afterwards; 46 the opposite; -1: the usage text */
	int wants_min;
};
static const struct request requests[] = {
	{ 2, { "FAN_MAX", "ON" }, 1, 0 },	{ 2, { "FAN_MAX", "OFF" }, 0, 0 },
	{ 2, { "FAN_MIN", "ON" }, 0, 1 },	{ 2, { "FAN_MIN", "OFF" }, 1, 1 },
	{ 2, { "FAN_MAXIMUM", "ONWARD" }, 1, 0 }, { 2, { "FAN_MIN", "OFFSET" }, 1, 1 },
};
static const struct request words[] = {
	{ 0, { 0 }, -1, 0 },			{ 1, { "FAN_MAX" }, -1, 0 },
	{ 2, { "FAN_MAX", "on" }, -1, 0 },	{ 2, { "fan_max", "ON" }, -1, 0 },
	{ 3, { "FAN_MAX", "ON", "X" }, -1, 0 }, { 2, { "FAN", "OFF" }, -1, 0 },
	{ 2, { "FAN_MIN", "MAYBE" }, -1, 0 },	{ 2, { "", "" }, -1, 0 },
};
#define NREQ (int)(sizeof(requests) / sizeof(requests[0]))
#define NWORDS (int)(sizeof(words) / sizeof(words[0]))

/* The UPS's scripts: what the upsd description answers. */
enum script { S_UNPLUGGED, S_MAINS, S_BATTERY, S_SILENT };
static const char *const script_text[] = {
	"",
	"on Q1\\r=(230.0 230.0 230.0 020 50.0 2.25 25.0 00001001\\r\non Bl ?\\r=100\\r\n",
	"on Q1\\r=(000.0 000.0 230.0 020 50.0 2.05 25.0 10001001\\r\non Bl ?\\r=042\\r\n",
	"silent\n",
};
static const char *const script_status[] = { "", "STATUS : ONLINE\n", "STATUS : ONBATTERY\n", "" };
static const char *const script_report[] = { "", "STATUS : ONLINE\nBCHARGE : 100\r\n",
					      "STATUS : ONBATTERY\nBCHARGE : 042\r\n", "" };

struct run {
	int used, kind, req, slot;
	pid_t pid;
	long start, stopped_total, stop_since, cont_at, bound_extra;
	int killed, stops, conts, line_faults, fan_others_ran;
	unsigned scripts;
	size_t rec_from;
	/* console */
	int master, step, ended_by; /* 0 running, 1 leave, 2 hang-up, 3 close */
	long step_since, end_asked;
	struct termios tio0;
	char out[1 << 15];
	size_t out_len, matched;
	char dir[64];
};
static struct run runs[SLOTS];

static unsigned long long rng;
static unsigned long long seed;
static long t0;
static int phase; /* 0: single-fan board, 1: two-fan board */
static long run_count[K_COUNT], fault_count[F_COUNT], violations, checks;
/* Judgements made, by invariant, for the closing lines. */
enum check { C_FAN_EXIT, C_FAN_LOCK, C_REPORT, C_GRIDWATCH, C_FAN_MESSAGES, C_LOG, C_TERMINAL, C_COUNT };
static const char *const check_name[C_COUNT] = { "fan_exit", "fan_lock_refused", "ventstat_report", "gridwatch",
						 "fan_messages", "log", "terminal" };
static long check_count[C_COUNT];
static const char *arch;
static char kernel[128];

static unsigned long long rnd(void)
{
	/* splitmix64: one seed, one sequence, on every architecture */
	unsigned long long z = (rng += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L - t0;
}

static void run_words(const struct run *r, char *buf, size_t cap)
{
	const struct request *q = r->kind == K_VENTCTL ? &requests[r->req] : &words[r->req];
	int i, n = snprintf(buf, cap, "%s[%d]", kind_name[r->kind], (int)r->pid);
	if (r->kind == K_VENTCTL || r->kind == K_VENTCTL_WORDS)
		for (i = 0; i < q->argc && n < (int)cap; i++)
			n += snprintf(buf + n, cap - (size_t)n, " '%s'", q->argv[i]);
}

/* A violation: the seed, the time, what broke and the runs involved (the
 * one named and every other run alive). */
static void violation(const struct run *r, const char *fmt, ...)
{
	char what[512], w[128];
	va_list ap;
	int i;

	va_start(ap, fmt);
	vsnprintf(what, sizeof(what), fmt, ap);
	va_end(ap);
	violations++;
	printf("VIOLATION seed %llu t=%.1fs phase %d: %s", seed, now_ms() / 1000.0, phase, what);
	if (r) {
		run_words(r, w, sizeof(w));
		printf("; run %s", w);
	}
	printf("; alive:");
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used && &runs[i] != r) {
			run_words(&runs[i], w, sizeof(w));
			printf(" %s%s", w, runs[i].stop_since ? "(stopped)" : "");
		}
	printf("\n");
	fflush(stdout);
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	ssize_t n;
	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static ssize_t read_file(const char *path, char *buf, size_t cap)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n;
	if (fd < 0)
		return -1;
	n = read(fd, buf, cap - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* ---- the chip's record of lines 45 and 46 ---------------------------- */

/* State bits: 45 output, 45 level, 46 output, 46 level. */
#define O45 1u
#define L45 2u
#define O46 4u
#define L46 8u
#define MAX_EVENTS (1u << 20)
static unsigned char states[MAX_EVENTS + 1]; /* states[i]: after i events */
static int writer[MAX_EVENTS + 1];	     /* writer[i]: the process of event i */
static size_t events;

static int both_low(unsigned s)
{
	return (s & O45) && !(s & L45) && (s & O46) && !(s & L46);
}

/* The run that a process is, if it is one of ours and still alive. */
static const struct run *run_of(int pid)
{
	int i;
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used && runs[i].pid == pid)
			return &runs[i];
	return NULL;
}

/* Changes of lines 45/46 that PID asked for since event FROM. */
static size_t changes_by(int pid, size_t from, size_t *last)
{
	size_t i, n = 0;
	for (i = from + 1; i <= events; i++)
		if (writer[i] == pid) {
			n++;
			*last = i;
		}
	return n;
}

static void drain_record(void)
{
	static char buf[8192];
	char *tok, *save = NULL;
	ssize_t n = read_file(PARAMS "fan_record_take", buf, sizeof(buf));

	if (n < 0) {
		violation(NULL, "the chip's record could not be read");
		return;
	}
	for (tok = strtok_r(buf, " \n", &save); tok; tok = strtok_r(NULL, " \n", &save)) {
		unsigned s = states[events], o, l;
		int line = 0, value = 0;
		char *at = strchr(tok, '@');
		int pid = at ? atoi(at + 1) : 0;
		if (strncmp(tok, "lost=", 5) == 0) {
			violation(NULL, "the chip's record lost %s events: the fan checks are incomplete", tok + 5);
			continue;
		}
		if (sscanf(tok + 1, "%d=%d", &line, &value) < 1 || (line != 45 && line != 46)) {
			violation(NULL, "unreadable record entry '%s'", tok);
			continue;
		}
		o = line == 45 ? O45 : O46;
		l = line == 45 ? L45 : L46;
		if (tok[0] == 'i')
			s &= ~o;
		else
			s = (s & ~l) | (value ? l : 0u) | (tok[0] == 'o' ? o : 0u);
		if (events == MAX_EVENTS) {
			violation(NULL, "record of the soak full");
			return;
		}
		states[++events] = (unsigned char)s;
		writer[events] = pid;
		if (phase == 1 && both_low(s) && !both_low(states[events - 1])) {
			violation(run_of(pid), "lines 45 and 46 both low (entry %s by process %d, event %zu)", tok, pid,
				  events);
		}
	}
}

/* ---- UPS ------------------------------------------------------------- */

static pid_t upsd;
static int ups_script = S_UNPLUGGED, ups_next = S_MAINS;
static long ups_plug_at = -1, ups_cont_at = -1, ups_restore_at = -1, ups_silent_for;

static void ups_unplug(void)
{
	int n;
	if (upsd > 0) {
		kill(upsd, SIGKILL);
		waitpid(upsd, NULL, 0);
		upsd = 0;
	}
	ups_cont_at = -1;
	if (ups_script == S_UNPLUGGED)
		return;
	ups_script = S_UNPLUGGED;
	write_file("/sys/class/udc/dummy_udc.0/soft_connect", "disconnect\n");
	for (n = 0; n < 200 && access("/dev/usb/hiddev0", F_OK) == 0; n++)
		usleep(20000);
	write_file("/sys/kernel/config/usb_gadget/ups/UDC", "\n");
}

static void ups_bind(void)
{
	write_file("/sys/kernel/config/usb_gadget/ups/UDC", "dummy_udc.0\n");
	ups_plug_at = -2; /* waiting for the nodes */
}

/* Once the nodes are back: upsd with the next script. */
static void ups_poll_plug(void)
{
	char desc[64];
	FILE *f;

	if (ups_plug_at >= 0 && now_ms() >= ups_plug_at)
		ups_bind();
	if (ups_plug_at != -2 || access("/dev/usb/hiddev0", F_OK) || access("/dev/hidg0", F_OK))
		return;
	snprintf(desc, sizeof(desc), SCRATCH "/ups%d.desc", ups_next);
	f = fopen(desc, "w");
	if (f) {
		fputs(script_text[ups_next], f);
		fclose(f);
	}
	upsd = fork();
	if (upsd == 0) {
		execl("/bin/vmhelper", "vmhelper", "upsd", "/dev/hidg0", desc, (char *)NULL);
		_exit(127);
	}
	ups_script = ups_next;
	ups_plug_at = -1;
	/* A silent spell ends with the UPS answering again. */
	ups_next = S_MAINS;
	if (ups_script == S_SILENT)
		ups_restore_at = now_ms() + ups_silent_for;
}

/* ---- runs ------------------------------------------------------------- */

static int alive(int kind)
{
	int i, n = 0;
	for (i = 0; i < SLOTS; i++)
		n += runs[i].used && runs[i].kind == kind;
	return n;
}

static int is_fan(const struct run *r)
{
	return r->kind == K_VENTCTL || r->kind == K_VENTCTL_WORDS || r->kind == K_VENTSTAT;
}

static void out_paths(const struct run *r, char *o, char *e)
{
	snprintf(o, 64, SCRATCH "/s%d.out", r->slot);
	snprintf(e, 64, SCRATCH "/s%d.err", r->slot);
}

static void spawn(int slot, int kind, unsigned long long choice)
{
	struct run *r = &runs[slot];
	char o[64], e[64];
	const char *argv[8];
	int argc = 0, i;

	memset(r, 0, offsetof(struct run, out));
	r->slot = slot;
	r->kind = kind;
	r->master = -1;
	r->out_len = r->matched = 0;
	r->dir[0] = 0;
	drain_record();
	r->rec_from = events;
	r->scripts = 1u << ups_script;
	if (kind == K_VENTCTL || kind == K_VENTCTL_WORDS) {
		const struct request *q;
		r->req = (int)(choice % (unsigned)(kind == K_VENTCTL ? NREQ : NWORDS));
		q = kind == K_VENTCTL ? &requests[r->req] : &words[r->req];
		argv[argc++] = "/bin/ventctl";
		for (i = 0; i < q->argc; i++)
			argv[argc++] = q->argv[i];
	} else if (kind == K_VENTSTAT) {
		argv[argc++] = "/bin/ventstat";
	} else if (kind == K_GRIDWATCH || kind == K_GRIDWATCH_OTHER) {
		argv[argc++] = "/bin/gridwatch";
		argv[argc++] = kind == K_GRIDWATCH ? "/dev/usb/hiddev0" : "/dev/usb/hiddev1";
	} else {
		argv[argc++] = "/bin/gridwatch-console";
	}
	argv[argc] = NULL;
	out_paths(r, o, e);
	if (kind == K_CONSOLE) {
		r->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (r->master < 0 || grantpt(r->master) || unlockpt(r->master)) {
			violation(NULL, "no pseudo-terminal: %s", strerror(errno));
			if (r->master >= 0)
				close(r->master);
			return;
		}
		fcntl(r->master, F_SETFL, O_NONBLOCK);
		tcgetattr(r->master, &r->tio0);
		snprintf(r->dir, sizeof(r->dir), LOGFS "/c%d", slot);
		mkdir(r->dir, 0755);
	}
	r->start = now_ms();
	r->step_since = r->start;
	r->pid = fork();
	if (r->pid == 0) {
		if (kind == K_CONSOLE) {
			int s;
			setsid();
			s = open(ptsname(r->master), O_RDWR);
			if (s < 0)
				_exit(126);
			ioctl(s, TIOCSCTTY, 0);
			dup2(s, 0);
			dup2(s, 1);
			dup2(s, 2);
			if (s > 2)
				close(s);
			if (chdir(r->dir) != 0)
				_exit(126);
		} else {
			int in = open("/dev/null", O_RDONLY), out = open(o, O_WRONLY | O_CREAT | O_TRUNC, 0644),
			    err = open(e, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (in < 0 || out < 0 || err < 0 || chdir("/tmp/work") != 0)
				_exit(126);
			dup2(in, 0);
			dup2(out, 1);
			dup2(err, 2);
		}
		signal(SIGPIPE, SIG_DFL);
		execv(argv[0], (char *const *)argv);
		_exit(127);
	}
	if (r->pid < 0) {
		violation(NULL, "fork: %s", strerror(errno));
		return;
	}
	r->used = 1;
	run_count[kind]++;
	/* A run that begins and ends between two ticks still counts as
	 * having worked beside the fan runs alive now. */
	if (is_fan(r))
		for (i = 0; i < SLOTS; i++)
			if (runs[i].used && &runs[i] != r && is_fan(&runs[i])) {
				runs[i].fan_others_ran = 1;
				if (!runs[i].stop_since)
					r->fan_others_ran = 1;
			}
}

static char *slurp(const char *path, size_t *len)
{
	static char buf[2][1 << 14];
	static int which;
	char *b = buf[which ^= 1];
	ssize_t n = read_file(path, b, sizeof(buf[0]));
	*len = n > 0 ? (size_t)n : 0;
	return b;
}

static int digits_then(const char *s, const char *tail)
{
	const char *p = s;
	while (*p >= '0' && *p <= '9')
		p++;
	return p > s && strcmp(p, tail) == 0;
}

/* One line of gridwatch's standard error (without its newline). */
static int gridwatch_line_ok(const char *l)
{
	static const char *const pre[] = { "Error : can't receive data - retry(", "Data length mismatch - retry(",
					   "ReadCmdHIDUsb_Lib : retry fail(" };
	size_t i;
	const char *p;

	if (strcmp(l, "gridwatch:LOCK WAIT") == 0 || strcmp(l, "Error : can't open /dev/usb/hiddev0!!") == 0 ||
	    strcmp(l, "Error : can't open /dev/usb/hiddev1!!") == 0 ||
	    strcmp(l, "Error : can't open /var/lock/pwrd.lock") == 0)
		return 1;
	for (i = 0; i < sizeof(pre) / sizeof(pre[0]); i++)
		if (strncmp(l, pre[i], strlen(pre[i])) == 0)
			return digits_then(l + strlen(pre[i]), ")!!");
	if (strncmp(l, "ReadCmdHIDUsb_Lib : can't read data(", 36) == 0) {
		p = l + 36;
		if (*p == '-')
			p++;
		return digits_then(p, ") - retry once more!!");
	}
	if ((p = strstr(l, " - retry(")) && (strncmp(l, "Error : can't send command Q1\r", 30) == 0 ||
					      strncmp(l, "Error : can't send command Bl ?\r", 32) == 0))
		return digits_then(p + 9, ")!!");
	return 0;
}

static void check_gridwatch(struct run *r, int st, const char *out, size_t olen, char *err)
{
	char *line, *save = NULL;
	int s, ok = 0;

	checks++, check_count[C_GRIDWATCH]++;
	if (r->kind == K_GRIDWATCH_OTHER) {
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 1 || olen ||
		    strcmp(err, "Error : can't open /dev/usb/hiddev1!!\n") != 0)
			violation(r, "another vendor's unit: status %d, stdout %zu bytes, stderr '%.200s'", st, olen,
				  err);
		return;
	}
	if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
		for (s = S_MAINS; s <= S_BATTERY; s++)
			if ((r->scripts & (1u << s)) && olen == strlen(script_report[s]) &&
			    memcmp(out, script_report[s], olen) == 0)
				ok = 1;
		if (!ok)
			violation(r, "exit 0 with a report that no script of its run answers: '%.*s' (scripts %#x)",
				  (int)olen, out, r->scripts);
		return;
	}
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) {
		violation(r, "wait status %#x, wanted 1 on failure", st);
		return;
	}
	ok = olen == 0;
	for (s = S_MAINS; s <= S_BATTERY; s++)
		if ((r->scripts & (1u << s)) && olen == strlen(script_status[s]) &&
		    memcmp(out, script_status[s], olen) == 0)
			ok = 1;
	if (!ok)
		violation(r, "failed run printed '%.*s'", (int)olen, out);
	for (line = strtok_r(err, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
		if (!gridwatch_line_ok(line))
			violation(r, "unspecified message '%.200s'", line);
}

static const char *const fan_setup_messages[] = {
	"ERROR: Failed to get board model.\n", "ERROR: Failed to initialize FAN_MAX GPIO.\n",
	"ERROR: Failed to initialize FAN_INT GPIO.\n", "ERROR: Failed to initialize FAN_MIN GPIO.\n",
	"ERROR: Failed to take fan lock /run/fangpio.lock.\n",
	"ERROR: Fan lock /run/fangpio.lock is held by another run.\n",
	"ERROR: Failed to open fan lock /run/fangpio.lock.\n",
};
static const char lock_held[] = "ERROR: Fan lock /run/fangpio.lock is held by another run.\n";
static const char usage[] = "Usage:\n\tventctl {FAN_MAX|FAN_MIN} {ON|OFF}\n";

static int is_setup_message(const char *err)
{
	size_t i;
	for (i = 0; i < sizeof(fan_setup_messages) / sizeof(fan_setup_messages[0]); i++)
		if (strcmp(err, fan_setup_messages[i]) == 0)
			return 1;
	return 0;
}

/* Whether another fan run may have held the fan lock since R began (so
 * that the lines need not be as R left them) or changed lines meanwhile. */
static int other_fan_alive(const struct run *r)
{
	int i;
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used && &runs[i] != r && is_fan(&runs[i]))
			return 1;
	return 0;
}

static void check_ventctl(struct run *r, int st, size_t olen, const char *err)
{
	const struct request *q = r->kind == K_VENTCTL ? &requests[r->req] : &words[r->req];
	int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	unsigned s = states[events];

	checks++, check_count[C_FAN_MESSAGES]++;
	if (olen)
		violation(r, "ventctl wrote %zu bytes on standard output", olen);
	if (code == 255 && is_setup_message(err)) {
		/* Refused the lock: it changed no line (the chip names each
		 * change's process). */
		if (strcmp(err, lock_held) == 0) {
			size_t last = 0, n = changes_by(r->pid, r->rec_from, &last);
			checks++, check_count[C_FAN_LOCK]++;
			if (n)
				violation(r, "refused the fan lock yet changed lines 45/46 %zu times", n);
		}
		return;
	}
	if (q->max_level < 0) {
		if (code != 0 || strcmp(err, usage) != 0)
			violation(r, "malformed words: status %d, stderr '%.200s'", code, err);
		return;
	}
	if (phase == 0 && q->wants_min) {
		if (code != 255 || strcmp(err, "ERROR: Does not support FAN_MIN for KRV-PX.\n") != 0)
			violation(r, "FAN_MIN on the single-fan board: status %d, stderr '%.200s'", code, err);
		return;
	}
	if (code == 255 && strcmp(err, "ERROR: Failed to set GPIO value.\n") == 0)
		return;
	if (code != 0 || err[0]) {
		violation(r, "status %d, stderr '%.200s'", code, err);
		return;
	}
	if (r->line_faults)
		return;
	/* The lines as its own last change left them: it holds the fan lock
	 * until exit, so that is how it left them.  Where no other fan run
	 * is alive, the present levels are judged as well. */
	{
		size_t last = 0, n = changes_by(r->pid, r->rec_from, &last);
		unsigned mine = n ? states[last] : 0;
		checks++, check_count[C_FAN_EXIT]++;
		if (!n)
			violation(r, "exit 0 but it changed no line");
		else if (!(mine & O45) || !!(mine & L45) != q->max_level ||
			 (phase == 1 && (!(mine & O46) || !!(mine & L46) == q->max_level)))
			violation(r, "exit 0 but its last change left lines 45/46 at %s%d/%s%d",
				  mine & O45 ? "" : "in:", !!(mine & L45), mine & O46 ? "" : "in:", !!(mine & L46));
	}
	if (other_fan_alive(r))
		return;
	if (!(s & O45) || !!(s & L45) != q->max_level ||
	    (phase == 1 && (!(s & O46) || !!(s & L46) == q->max_level)))
		violation(r, "exit 0 but lines 45/46 are %s%d/%s%d at its end", s & O45 ? "" : "in:",
			  !!(s & L45), s & O46 ? "" : "in:", !!(s & L46));
}

/* The level that a read of the line's value file gives. */
static int level_read(unsigned s, int line)
{
	return line == 45 ? ((s & O45) && (s & L45)) : ((s & O46) && (s & L46));
}

static void check_ventstat(struct run *r, int st, const char *out, size_t olen, const char *err)
{
	int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	char want[128], werr[256];
	size_t i;
	int ok = 0;

	if (code == 255 && olen == 0 && is_setup_message(err))
		return;
	if (code != 0) {
		violation(r, "status %d, stderr '%.200s'", code, err);
		return;
	}
	checks++, check_count[C_REPORT]++;
	/* Some instant of its run: any state from just before its first
	 * change to its last, with line 42 an input at fan_int_level 0. */
	for (i = r->rec_from; i <= events && !ok; i++) {
		int m = level_read(states[i], 45), n = level_read(states[i], 46), k;
		for (k = 0; k < 8 && !ok; k++) {
			/* k: which lines could not be read (FAN_MAX 1, FAN_INT 2, FAN_MIN 4) */
			size_t wl = 0, el = 0;
			if (phase == 0 && (k & 6))
				continue;
			want[0] = werr[0] = 0;
#define LINE(bit, name, v)                                                                                    \
	do {                                                                                                  \
		if (k & (bit))                                                                                \
			el += (size_t)snprintf(werr + el, sizeof(werr) - el,                                  \
					       "ERROR: Invalid GPIO value -1 for %s.\n", name);               \
		else                                                                                          \
			wl += (size_t)snprintf(want + wl, sizeof(want) - wl, "%s: %s\n", name,                \
					       (v) ? "ON" : "OFF");                                           \
	} while (0)
			LINE(1, "FAN_MAX", m);
			if (phase == 1) {
				LINE(2, "FAN_INT", 0);
				LINE(4, "FAN_MIN", n);
			}
#undef LINE
			ok = wl == olen && memcmp(want, out, olen) == 0 && strcmp(werr, err) == 0;
		}
	}
	if (!ok)
		violation(r, "report '%.*s' stderr '%.200s' matches no instant of its run (%zu changes)", (int)olen,
			  out, err, events - r->rec_from + 1);
}

/* The command log: whole entries ("\n", a 24-character date, "\n", a line). */
static void check_log(struct run *r)
{
	char path[96];
	static char log[1 << 16];
	ssize_t n;
	size_t at = 0, len;
	char *end;

	snprintf(path, sizeof(path), "%s/CmdLogFile", r->dir);
	n = read_file(path, log, sizeof(log));
	len = n > 0 ? (size_t)n : 0;
	checks++, check_count[C_LOG]++;
	while (at < len) {
		if (log[at] != '\n' || at + 26 > len || log[at + 25] != '\n' ||
		    (end = memchr(log + at + 26, '\n', len - at - 26)) == NULL) {
			violation(r, "command log cut at byte %zu of %zu", at, len);
			break;
		}
		at = (size_t)(end - log) + 1;
	}
	unlink(path);
}

static void check_console(struct run *r, int st)
{
	struct termios t;

	check_log(r);
	if (r->master < 0)
		return;
	if (!r->killed && !(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
		checks++, check_count[C_TERMINAL]++;
		if (tcgetattr(r->master, &t) == 0 &&
		    (t.c_lflag != r->tio0.c_lflag || t.c_iflag != r->tio0.c_iflag || t.c_oflag != r->tio0.c_oflag ||
		     t.c_cc[VMIN] != r->tio0.c_cc[VMIN] || t.c_cc[VTIME] != r->tio0.c_cc[VTIME]))
			violation(r, "terminal modes not back (lflag %#x, was %#x)", t.c_lflag, r->tio0.c_lflag);
	}
	close(r->master);
	r->master = -1;
}

static void check_lock_file(void)
{
	struct stat st;
	if (lstat(FAN_LOCK, &st) != 0)
		return;
	if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != 0 || st.st_nlink != 1)
		violation(NULL, "fan lock file: mode %o, uid %d, %lu links", st.st_mode, (int)st.st_uid,
			  (unsigned long)st.st_nlink);
}

static void finish(struct run *r, int st)
{
	char o[64], e[64], *out, *err;
	size_t olen, elen;

	drain_record();
	out_paths(r, o, e);
	out = slurp(o, &olen);
	err = slurp(e, &elen);
	if (r->kind == K_CONSOLE)
		check_console(r, st);
	else if (r->killed || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL))
		; /* its outcome is the fault's */
	else if (r->kind == K_GRIDWATCH || r->kind == K_GRIDWATCH_OTHER)
		check_gridwatch(r, st, out, olen, err);
	else if (r->kind == K_VENTSTAT)
		check_ventstat(r, st, out, olen, err);
	else
		check_ventctl(r, st, olen, err);
	r->used = 0;
	check_lock_file();
}

static void reap(void)
{
	int st, i;
	pid_t p;

	while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
		if (p == upsd) {
			upsd = 0;
			continue;
		}
		for (i = 0; i < SLOTS; i++)
			if (runs[i].used && runs[i].pid == p)
				finish(&runs[i], st);
	}
}

/* ---- consoles: list, choose, typed commands, the cycle, leave ------ */

struct step {
	const char *expect, *send;
};
static const struct step session[] = {
	{ "Enter Num:", "1\n" },	  { "Command:", "Q1\n" }, { "Command:", "Bl ?\n" },
	{ "Command:", "continue\n" }, { "The QZSeriesCmd:", "x" }, { "test completely!", "" },
	{ "Command:", "exit\n" },	  { "Enter Num:", "0\n" },
};
#define LEAVE_STEP 7

static void console_io(struct run *r)
{
	char buf[4096];
	ssize_t n;
	char *hit;

	while (r->master >= 0 && (n = read(r->master, buf, sizeof(buf))) > 0) {
		if (r->out_len + (size_t)n > sizeof(r->out)) {
			size_t keep = sizeof(r->out) / 2, cut = r->out_len - keep;
			memmove(r->out, r->out + cut, keep);
			r->out_len = keep;
			r->matched = r->matched > cut ? r->matched - cut : 0;
		}
		memcpy(r->out + r->out_len, buf, (size_t)n);
		r->out_len += (size_t)n;
	}
	if (r->master < 0 || r->ended_by || r->step >= (int)(sizeof(session) / sizeof(session[0])))
		return;
	hit = memmem(r->out + r->matched, r->out_len - r->matched, session[r->step].expect,
		     strlen(session[r->step].expect));
	if (hit) {
		r->matched = (size_t)(hit - r->out) + strlen(session[r->step].expect);
		if (write(r->master, session[r->step].send, strlen(session[r->step].send)) < 0)
			return;
		if (r->step == LEAVE_STEP) {
			r->ended_by = 1;
			r->end_asked = now_ms();
		}
		r->step++;
		r->step_since = now_ms();
		/* Without the UPS the dialogue goes elsewhere: leave from the list. */
	} else if (now_ms() - r->step_since > CONSOLE_STEP_MS && !r->stop_since) {
		close(r->master);
		r->master = -1;
		r->ended_by = 3;
		r->end_asked = now_ms();
	}
}

/* ---- faults --------------------------------------------------------- */

static long slow_line_until = -1, log_free_at = -1;

static void stop_run(struct run *r, long delay)
{
	if (r->stop_since)
		return;
	kill(r->pid, SIGSTOP);
	r->stop_since = now_ms();
	r->cont_at = r->stop_since + delay;
	r->stops++;
}

static void cont_run(struct run *r)
{
	kill(r->pid, SIGCONT);
	if (r->stop_since) {
		r->stopped_total += now_ms() - r->stop_since;
		r->stop_since = 0;
		r->conts++;
	}
}

static void note_line_fault(void)
{
	int i;
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used)
			runs[i].line_faults++;
}

static void fault(int f, int pick, unsigned long long p)
{
	struct run *r = NULL;
	int i, n = 0;

	/* The target: the pick-th run alive (consoles alone for their faults). */
	for (i = 0; i < SLOTS; i++)
		n += runs[i].used && (runs[i].kind == K_CONSOLE || (f != F_HUP && f != F_CLOSE));
	if (n > 0)
		pick %= n;
	for (i = 0; i < SLOTS && n > 0; i++)
		if (runs[i].used && (runs[i].kind == K_CONSOLE || (f != F_HUP && f != F_CLOSE)) && pick-- == 0) {
			r = &runs[i];
			break;
		}
	char path[64];
	int line = p % 2 ? 46 : 45;

	switch (f) {
	case F_KILL:
		if (!r)
			return;
		kill(r->pid, SIGKILL);
		r->killed = 1;
		break;
	case F_STOP:
	case F_STOP_LONG:
		if (!r || r->stop_since)
			return;
		stop_run(r, f == F_STOP ? 50 + (long)(p % 2000) : 5500 + (long)(p % 3000));
		break;
	case F_CONT_BURST: {
		if (!r)
			return;
		for (i = 0; i < 20; i++)
			kill(r->pid, SIGCONT);
		cont_run(r);
		break;
	}
	case F_HUP:
		if (!r || r->kind != K_CONSOLE || r->ended_by)
			return;
		kill(r->pid, SIGHUP);
		r->ended_by = 2;
		r->end_asked = now_ms();
		break;
	case F_CLOSE:
		if (!r || r->kind != K_CONSOLE || r->ended_by || r->master < 0)
			return;
		close(r->master);
		r->master = -1;
		r->ended_by = 3;
		r->end_asked = now_ms();
		break;
	case F_UNPLUG:
	case F_SILENT:
		if (ups_script == S_UNPLUGGED || ups_plug_at != -1)
			return;
		ups_unplug();
		ups_next = f == F_SILENT ? S_SILENT : p % 3 ? S_MAINS : S_BATTERY;
		ups_plug_at = now_ms() + 200 + (long)(p % 4000);
		ups_silent_for = 2000 + (long)(p / 4000 % 6000);
		break;
	case F_SLOW_UPS:
		if (upsd <= 0 || ups_cont_at >= 0)
			return;
		kill(upsd, SIGSTOP);
		ups_cont_at = now_ms() + 300 + (long)(p % 2500);
		break;
	case F_UNEXPORT: {
		char n[8];
		line = p % 3 == 0 ? 42 : line;
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d", line);
		if (access(path, F_OK))
			return;
		snprintf(n, sizeof(n), "%d\n", line);
		note_line_fault();
		write_file("/sys/class/gpio/unexport", n);
		break;
	}
	case F_INPUT:
		snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", line);
		if (access(path, F_OK))
			return;
		note_line_fault();
		write_file(path, "in\n");
		break;
	case F_SLOW_LINE: {
		char v[16];
		if (slow_line_until >= 0)
			return;
		snprintf(v, sizeof(v), "%d\n", 200 + (int)(p % 1300));
		write_file(PARAMS "slow_ms", v);
		snprintf(v, sizeof(v), "%d\n", line);
		write_file(PARAMS "slow_line", v);
		slow_line_until = now_ms() + 1000 + (long)(p % 5000);
		break;
	}
	case F_LOG_FULL: {
		static char block[4096];
		int fd;
		if (log_free_at >= 0)
			return;
		fd = open(LOGFS "/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0)
			return;
		while (write(fd, block, sizeof(block)) > 0)
			;
		close(fd);
		log_free_at = now_ms() + 500 + (long)(p % 6000);
		break;
	}
	}
	fault_count[f]++;
}

/* Timed ends of faults: continues, the UPS back, the line fast again, the
 * log's room freed. */
static void fault_timers(void)
{
	long t = now_ms();
	int i;

	for (i = 0; i < SLOTS; i++)
		if (runs[i].used && runs[i].stop_since && t >= runs[i].cont_at)
			cont_run(&runs[i]);
	if (ups_cont_at >= 0 && t >= ups_cont_at) {
		if (upsd > 0)
			kill(upsd, SIGCONT);
		ups_cont_at = -1;
	}
	if (ups_restore_at >= 0 && t >= ups_restore_at && ups_plug_at == -1) {
		ups_restore_at = -1;
		ups_unplug();
		ups_next = S_MAINS;
		ups_plug_at = t + 100;
	}
	if (slow_line_until >= 0 && t >= slow_line_until) {
		write_file(PARAMS "slow_line", "-1\n");
		slow_line_until = -1;
	}
	if (log_free_at >= 0 && t >= log_free_at) {
		unlink(LOGFS "/filler");
		log_free_at = -1;
	}
}

/* ---- time bounds -------------------------------------------------------- */

static void check_bounds(void)
{
	long t = now_ms();
	int i;

	for (i = 0; i < SLOTS; i++) {
		struct run *r = &runs[i];
		long ran, bound;
		if (!r->used || r->killed)
			continue;
		ran = t - r->start - r->stopped_total - (r->stop_since ? t - r->stop_since : 0);
		if (r->kind == K_CONSOLE) {
			if (!r->ended_by || r->stop_since)
				continue;
			ran = t - r->end_asked;
			bound = r->ended_by == 1 ? CONSOLE_LEAVE_BOUND_MS : CONSOLE_HANGUP_BOUND_MS;
		} else if (is_fan(r)) {
			bound = FAN_BOUND_MS + 2 * 1500;
		} else {
			bound = GRIDWATCH_BOUND_MS;
		}
		if (ran > bound) {
			static const char *const why[] = { "", "leave", "hang-up", "terminal close" };
			violation(r, "still running %ld ms %s, bound %ld ms", ran,
				  r->kind == K_CONSOLE ? why[r->ended_by] : "of its own time", bound);
			kill(r->pid, SIGKILL);
			r->killed = 1;
		}
	}
}

/* Whether the other fan runs worked while R waited: noted each tick. */
static void note_fan_overlap(void)
{
	int i, j;
	for (i = 0; i < SLOTS; i++)
		for (j = 0; j < SLOTS; j++)
			if (i != j && runs[i].used && runs[j].used && is_fan(&runs[i]) && is_fan(&runs[j]) &&
			    !runs[j].stop_since)
				runs[i].fan_others_ran = 1;
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used)
			runs[i].scripts |= 1u << ups_script;
}

static void tick(void)
{
	int i;
	drain_record();
	reap();
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used && runs[i].kind == K_CONSOLE)
			console_io(&runs[i]);
	fault_timers();
	ups_poll_plug();
	note_fan_overlap();
	check_bounds();
	check_lock_file();
}

static void sleep_until(long t)
{
	long d = t - now_ms();
	if (d > 0)
		usleep((useconds_t)d * 1000);
}

static int any_alive(void)
{
	int i;
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used)
			return 1;
	return 0;
}

/* The end of a phase: no new runs, stopped ones continued, the rest
 * given their time. */
static void drain_runs(void)
{
	long end = now_ms() + END_WAIT_MS, next = now_ms();
	int i;

	while (any_alive() && now_ms() < end) {
		for (i = 0; i < SLOTS; i++) {
			struct run *r = &runs[i];
			if (!r->used)
				continue;
			if (r->stop_since)
				cont_run(r);
			if (r->kind == K_CONSOLE && !r->ended_by && now_ms() - r->step_since > CONSOLE_STEP_MS / 2 &&
			    r->master >= 0) {
				close(r->master);
				r->master = -1;
				r->ended_by = 3;
				r->end_asked = now_ms();
			}
		}
		next += TICK_MS;
		sleep_until(next);
		tick();
	}
	for (i = 0; i < SLOTS; i++)
		if (runs[i].used) {
			violation(&runs[i], "still running %d s after the phase ended", END_WAIT_MS / 1000);
			kill(runs[i].pid, SIGKILL);
			runs[i].killed = 1;
		}
	for (i = 0; i < 50 && any_alive(); i++) {
		usleep(20000);
		reap();
	}
}

/* Processes of the tools anywhere in the guest. */
static void check_left_behind(void)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	char path[300], comm[64];

	while (d && (e = readdir(d))) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/comm", e->d_name);
		if (read_file(path, comm, sizeof(comm)) <= 0)
			continue;
		if (strncmp(comm, "gridwatch", 9) == 0 || strncmp(comm, "ventctl", 7) == 0 ||
		    strncmp(comm, "ventstat", 8) == 0)
			violation(NULL, "process %s (%.*s) left behind", e->d_name, (int)strcspn(comm, "\n"), comm);
	}
	if (d)
		closedir(d);
}

int main(int argc, char **argv)
{
	long seconds, next;
	struct utsname u;
	long total_runs = 0, total_faults = 0;
	int i, missing = 0;

	if (argc != 4) {
		fprintf(stderr, "usage: soak SECONDS SEED ARCH\n");
		return 2;
	}
	seconds = atol(argv[1]);
	seed = strtoull(argv[2], NULL, 10);
	arch = argv[3];
	rng = seed;
	setvbuf(stdout, NULL, _IOLBF, 0);
	printf("soak seed %llu seconds %ld\n", seed, seconds);
	uname(&u);
	snprintf(kernel, sizeof(kernel), "%s", u.release);
	{
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		t0 = ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
	}
	mkdir(SCRATCH, 0755);
	mkdir(LOGFS, 0755);
	if (mount("tmpfs", LOGFS, "tmpfs", 0, "size=128k") != 0)
		violation(NULL, "log file system: %s", strerror(errno));
	write_file(PARAMS "model", "KRV-PX\n");
	write_file(PARAMS "fan_int_level", "0\n");
	write_file(PARAMS "fan_record", "1\n");
	ups_script = S_MAINS; /* bound by init */
	ups_unplug();
	ups_next = S_MAINS;
	ups_bind();
	while (upsd <= 0 && now_ms() < 20000) {
		usleep(20000);
		ups_poll_plug();
	}

	for (phase = 0; phase < 2; phase++) {
		long end = now_ms() + seconds * 1000L / 2;
		if (phase == 1)
			write_file(PARAMS "model", "KRV2-PX\n");
		printf("soak phase %d: %s board\n", phase, phase ? "two-fan" : "single-fan");
		next = now_ms();
		while (now_ms() < end) {
			/* Five draws a tick, whatever they are used for. */
			unsigned long long a = rnd(), b = rnd(), c = rnd(), d = rnd(), e = rnd();
			if (a % 100 < 12) {
				int slot = (int)(b % SLOTS), kind = (int)(b / SLOTS % K_COUNT);
				if (!runs[slot].used && alive(kind) < kind_limit[kind])
					spawn(slot, kind, c);
			}
			if (a / 100 % 100 < 9)
				fault((int)(d % F_COUNT), (int)(d / F_COUNT % 64), e);
			next += TICK_MS;
			sleep_until(next);
			tick();
		}
		drain_runs();
	}
	ups_unplug();
	unlink(LOGFS "/filler");
	write_file(PARAMS "slow_line", "-1\n");
	check_left_behind();
	check_lock_file();

	printf("soak runs:");
	for (i = 0; i < K_COUNT; i++) {
		printf(" %s=%ld", kind_name[i], run_count[i]);
		total_runs += run_count[i];
		missing += run_count[i] == 0;
	}
	printf("\nsoak faults:");
	for (i = 0; i < F_COUNT; i++) {
		printf(" %s=%ld", fault_name[i], fault_count[i]);
		total_faults += fault_count[i];
		missing += fault_count[i] == 0;
	}
	printf("\nsoak checks %ld:", checks);
	for (i = 0; i < C_COUNT; i++)
		printf(" %s=%ld", check_name[i], check_count[i]);
	printf("\nsoak fan changes recorded %zu, kinds that never occurred %d\n", events, missing);
	printf("soak %s %s seconds %ld runs %ld faults %ld violations %ld seed %llu\n", arch, kernel,
	       now_ms() / 1000, total_runs, total_faults, violations, seed);
	return violations == 0 && missing == 0 && total_runs > 0 ? 0 : 1;
}
