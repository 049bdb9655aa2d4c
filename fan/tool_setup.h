// The opening steps that both fan tools take before they do their own work;
// part of each entry point, not of the fan module.
#pragma once

#include "fan/board_gpio.h"

// The step of prepare_board that failed, as its negative result.
inline constexpr int kSetupNoBoard = -1;
inline constexpr int kSetupFanMaxFailed = -2;
inline constexpr int kSetupFanIntFailed = -3;
inline constexpr int kSetupFanMinFailed = -4;
// A line needs setting up, and the run does not hold the fan lock.
inline constexpr int kSetupNoLock = -5;

// Identifies the board and sets up its lines, stopping at the first step
// that fails; a run that is not `locked` writes nothing and only finds the
// lines in place. Prints nothing: the tool reports the step with
// print_setup_failure once it has let go of the fan lock.
// Return: the board model (0 or 1) when every line is in place, else the failed step
// (kSetupNoBoard, kSetupFanMaxFailed, kSetupFanIntFailed, kSetupFanMinFailed or kSetupNoLock).
int prepare_board(int locked);

// `lock` is what hold_fan_lock answered, which tells why a lock was not held.
// Return: 0 after writing the message of the failed step `setup` to standard error.
int print_setup_failure(int setup, int lock);
