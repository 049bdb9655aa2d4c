// Several released programs started together on one sandbox, as the
// appliance's scripts and daemons may start them: each one's stdout and
// stderr are kept apart, and all of them append to the one trace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/harness/sim_harness.h"

namespace sim {

struct BatchRun {
    std::string program;
    std::vector<std::string> args;
};

// The programs of one batch, between their start and their end.
struct Batch {
    std::string root;
    std::vector<BatchRun> runs;
    std::vector<pid_t> pids;
    int gate = -1;                   // write end of the pipe the children wait on
};

// Forks one child per run (stdin /dev/null); each waits until release()
// so that all of them exec at once. The trace is emptied first.
Batch start_batch(const std::string &root, const std::vector<BatchRun> &runs);
// Lets every child of the batch exec its program.
void release(Batch &b);
// Whether run i is still running (not yet exited).
bool running(const Batch &b, size_t i);
// Releases the batch if need be and waits for every run (killed after
// timeout_s); the results in the order of the runs, each with the shared trace.
std::vector<RunResult> finish(Batch &b, double timeout_s = 60);

}  // namespace sim
