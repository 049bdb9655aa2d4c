// For tests that link the simulation into their own process
// (simappliance_inproc): a sandbox per test that the simulation is pointed
// at once the test's files are in place.
#pragma once

#include <cstdlib>

#include "sim/simappliance.h"
#include "tests/harness/sim_harness.h"

namespace sim {

class InProcessTest : public SimTest {
protected:
    void TearDown() override {
        unsetenv("SIM_ROOT");
        simappliance_reset();
        SimTest::TearDown();
    }
    // Points the simulation at this sandbox, with an empty trace.
    void start() {
        put("trace", "");
        setenv("SIM_ROOT", root.c_str(), 1);
        simappliance_reset();
    }
};

}  // namespace sim
