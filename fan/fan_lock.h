// Serialisation of the fan tools' runs among themselves.
#pragma once

// Takes the fan tools' exclusive lock for the rest of the process, waiting a
// bounded time for a run that holds it. Prints nothing: a fan run goes on
// without the lock rather than fail because of it.
// Return: 0 when the lock is held until release_fan_lock or exit, -1 when the run
// goes on without it.
int hold_fan_lock(void);
// Lets the next run in before this one writes its messages or report, so
// that an output that blocks (a suspended terminal, a pipe nobody reads)
// never holds up another run.
// Return: 0 when the lock is released (or was not held), -1 when its handle failed to close.
int release_fan_lock(void);
