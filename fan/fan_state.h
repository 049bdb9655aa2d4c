// Reading and switching the fan lines once they are set up.
#pragma once

// A reading taken now can be printed later, once nothing else waits on this run.
// Return: the first character of GPIO line `number`'s value file, or EOF when it can't be read.
int read_fan_level(unsigned number);
// Prints line `number`'s state for a `level` that read_fan_level gave.
// Return: 0 when the state line was printed, -1 when the error line was printed instead.
int print_fan_level(unsigned number, int level);
// Return: 0 when the state line was printed, -1 when the error line was printed instead.
int print_fan_int_state(void);
// Return: 0 when the state line was printed, -1 when the error line was printed instead.
int print_fan_max_state(void);
// Return: 0 when the state line was printed, -1 when the error line was printed instead.
int print_fan_min_state(void);
// The line that goes to 1 is written first, the other only once that one took its level.
// Return: 0 when the chosen line and its complementary line were both written, -1 otherwise.
int set_fan_state(const char *fan, const char *state);
// Switches FAN_MAX on a board that has no FAN_MIN line, so no complementary write.
// Return: 0 when line 45 was written, -1 otherwise.
int set_single_fan_state(const char *state);
