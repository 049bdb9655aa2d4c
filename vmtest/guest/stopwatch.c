/*
 * Test-only timer for the VM rig, linked statically so that it runs in the
 * busybox initramfs.
 *
 *   stopwatch RUNS PROGRAM [ARGS...]
 *       Runs PROGRAM RUNS times, one after the other, with standard input,
 *       output and error on /dev/null, and prints the wall time from fork
 *       to the end of each run:
 *           runs=N min_us=A median_us=B max_us=C differing=D status=S
 *       S is the last run's exit status (128 + signal when killed, 127
 *       when it could not be started), D the number of runs whose status
 *       was not S, so that a run that failed among good ones shows.  Exits
 *       0 unless the arguments are wrong.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_RUNS 1000

static long long now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static int cmp_ll(const void *a, const void *b)
{
	long long x = *(const long long *)a, y = *(const long long *)b;

	return (x > y) - (x < y);
}

/* Returns the run's exit status as the shell reports it. */
static int run_once(char **argv)
{
	int status = 0;
	pid_t pid = fork();

	if (pid < 0)
		return 127;
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
		}
		execv(argv[0], argv);
		_exit(127);
	}
	if (waitpid(pid, &status, 0) < 0)
		return 127;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv)
{
	static long long took[MAX_RUNS];
	static int statuses[MAX_RUNS];
	int runs, i, status = 0, differing = 0;

	if (argc < 3 || (runs = atoi(argv[1])) < 1 || runs > MAX_RUNS) {
		fprintf(stderr, "usage: stopwatch RUNS PROGRAM [ARGS...]\n");
		return 2;
	}
	for (i = 0; i < runs; i++) {
		long long start = now_us();
		status = run_once(&argv[2]);
		took[i] = now_us() - start;
		statuses[i] = status;
	}
	for (i = 0; i < runs; i++)
		differing += statuses[i] != status;
	qsort(took, (size_t)runs, sizeof(took[0]), cmp_ll);
	printf("runs=%d min_us=%lld median_us=%lld max_us=%lld differing=%d status=%d\n", runs,
	       took[0], took[runs / 2], took[runs - 1], differing, status);
	return 0;
}
