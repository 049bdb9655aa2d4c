// Serialisation of the fan tools' runs among themselves.
#pragma once

// Takes the fan tools' exclusive lock for the rest of the process, waiting a
// bounded time for a run that holds it. Prints nothing: a fan run goes on
// without the lock rather than fail because of it.
// Return: 0 when the lock is held until exit, -1 when the run goes on without it.
int hold_fan_lock(void);
