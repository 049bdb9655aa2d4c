// gridwatch started as daemons start their children: with standard
// descriptors closed, or with stdout on a device that takes nothing.
#include <functional>
#include <ostream>
#include <string>

#include "tests/ups/ups_fixture.h"

namespace upstest {
namespace {

struct StreamCase {
    const char *name;
    std::string ups;         // the node's description
    std::string lock_file;   // what another program left in the lock file
    std::string lock;        // the simulation's lock refusals
    int status_stdout_full;  // exit status when no report line can be written
};
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class GridwatchStreams : public GridwatchTest, public ::testing::WithParamInterface<StreamCase> {
protected:
    std::function<void()> prepared() {
        return [this] {
            put_ups(GetParam().ups);
            put(kLockFile, GetParam().lock_file);
            put("lock", GetParam().lock);
        };
    }
};

// Open descriptors hand out the low numbers: with 0 and 2 closed the node
// would become 0 and the lock file 2, and every lock-wait message would be
// written into the shared lock file; with 1 closed the node would take 1
// and receive the report lines.
TEST_P(GridwatchStreams, ClosedDescriptorsLeaveLockFileAndNodeAlone) {
    expect_closed_descriptors_change_nothing(prepared(), sim::gridwatch_bin(), {kNode});
}

// A report that reaches nobody is a failure, without a message of its own;
// everything else about the run stays as it was.
TEST_P(GridwatchStreams, StdoutThatTakesNothingFailsTheRun) {
    expect_stdout_full_ends_with(GetParam().status_stdout_full, prepared(), sim::gridwatch_bin(), {kNode});
}

INSTANTIATE_TEST_SUITE_P(
    Gridwatch, GridwatchStreams,
    ::testing::Values(
        // Another program holds the lock for two tries.
        StreamCase{"LockWaitsThenReport", answering_ups('1'), "4711\n", "refuse 2\n", 1},
        // The charge is never answered: twenty retry messages while node and lock are open.
        StreamCase{"ChargeQueryFails", node(on(kQ1, sim::q1_reply('0')) + silent(kBl)), "4711\n", "", 1},
        StreamCase{"NodeRefused", answering_ups('0', "100\r", {"64", 10, 0x0591}), "4711\n", "", 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace upstest
