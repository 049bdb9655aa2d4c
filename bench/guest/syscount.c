/*
 * Benchmark helper for the rig's guest, linked statically so that it runs
 * in the busybox initramfs.
 *
 *   syscount [-l] OUTFILE PROGRAM [ARGS...]
 *       Runs PROGRAM once under ptrace, with the standard streams it was
 *       given, and writes one line to OUTFILE:
 *           syscalls=N hwm_kb=K status=S
 *       N counts the system calls that PROGRAM entered from the end of its
 *       exec to its exit, the exit itself included; K is its peak resident
 *       size (VmHWM) as it exits; S its exit status (128 + signal when
 *       killed, 127 when it could not be started).  With -l, the lines
 *       "call NR" of the calls counted, by number, come first.  Exits 0
 *       unless the arguments are wrong or the trace failed.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

/* Returns VmHWM of process PID in kB, or -1. */
static long peak_kb(pid_t pid)
{
	char path[64], line[128];
	long kb = -1;
	FILE *f;

	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	f = fopen(path, "r");
	if (f == NULL)
		return -1;
	while (fgets(line, sizeof line, f) != NULL)
		if (strncmp(line, "VmHWM:", 6) == 0)
			kb = strtol(line + 6, NULL, 10);
	fclose(f);
	return kb;
}

/* Returns the number of the system call that stopped PID at its entry, or -1. */
static long call_number(pid_t pid)
{
	unsigned long regs[64];
	struct iovec iov = {regs, sizeof regs};

	if (ptrace(PTRACE_GETREGSET, pid, (void *)1 /* NT_PRSTATUS */, &iov) != 0)
		return -1;
#if defined(__x86_64__)
	return (long)regs[15]; /* orig_rax */
#elif defined(__arm__)
	return (long)((unsigned int *)regs)[7]; /* r7 */
#elif defined(__aarch64__)
	return (long)regs[8]; /* x8 */
#else
	return -1;
#endif
}

int main(int argc, char **argv)
{
	int st, in_call = 0, execed = 0, sig = 0, status = 127, list = 0;
	long calls = 0, hwm = -1;
	static long nrs[4096];
	FILE *out;
	pid_t pid;

	if (argc > 1 && strcmp(argv[1], "-l") == 0) {
		list = 1;
		argv++;
		argc--;
	}
	if (argc < 3) {
		fprintf(stderr, "usage: syscount [-l] OUTFILE PROGRAM [ARGS...]\n");
		return 2;
	}
	pid = fork();
	if (pid < 0)
		return 1;
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		execv(argv[2], &argv[2]);
		_exit(127);
	}
	if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
		return 1;
	ptrace(PTRACE_SETOPTIONS, pid, NULL,
	       (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
			      PTRACE_O_EXITKILL));
	for (;;) {
		if (ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)sig) != 0)
			return 1;
		sig = 0;
		if (waitpid(pid, &st, 0) != pid)
			return 1;
		if (WIFEXITED(st)) {
			status = WEXITSTATUS(st);
			break;
		}
		if (WIFSIGNALED(st)) {
			status = 128 + WTERMSIG(st);
			break;
		}
		if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
			/* Entry and exit stops alternate; an exit_group has only its entry. */
			in_call = !in_call;
			if (execed && in_call) {
				if (list && calls < (long)(sizeof nrs / sizeof nrs[0]))
					nrs[calls] = call_number(pid);
				calls++;
			}
		} else if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
			execed = 1;
		} else if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
			hwm = peak_kb(pid);
		} else if (WSTOPSIG(st) != SIGTRAP) {
			sig = WSTOPSIG(st);
		}
	}
	out = fopen(argv[1], "w");
	if (out == NULL)
		return 1;
	for (long i = 0; list && i < calls && i < (long)(sizeof nrs / sizeof nrs[0]); i++)
		fprintf(out, "call %ld\n", nrs[i]);
	fprintf(out, "syscalls=%ld hwm_kb=%ld status=%d\n", calls, hwm, status);
	return fclose(out) == 0 ? 0 : 1;
}
