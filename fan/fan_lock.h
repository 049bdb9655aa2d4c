// Serialisation of the fan tools' runs among themselves.
#pragma once

// Why a run does not hold the fan lock, as hold_fan_lock's negative result.
inline constexpr int kLockBusy = -1;      // another run held it for the whole wait
inline constexpr int kLockNotOpened = -2; // no lock file of ours could be opened
inline constexpr int kLockFailed = -3;    // a call of the lock itself failed

// Takes the fan tools' exclusive lock for the rest of the process, waiting a
// bounded time for a run that holds it. Prints nothing, and touches neither
// the caller's timers nor its signal settings.
// Return: 0 when the lock is held until release_fan_lock or exit, else kLockBusy,
// kLockNotOpened or kLockFailed.
int hold_fan_lock(void);
// Lets the next run in before this one writes its messages or report, so
// that an output that blocks (a suspended terminal, a pipe nobody reads)
// never holds up another run.
// Return: 0 when the lock is released (or was not held), -1 when its handle failed to close.
int release_fan_lock(void);
// Return: 0 after writing the message for a lock not held for `reason` to standard error.
int print_lock_failure(int reason);
