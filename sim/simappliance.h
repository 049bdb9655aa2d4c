// For tests that link the simulation into their own process: call after
// setting SIM_ROOT to start afresh on that sandbox.
#pragma once

extern "C" void simappliance_reset(void);
