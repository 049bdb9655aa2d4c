// Board identification and set-up of the fan GPIO lines.
#pragma once

// 0: single-fan board, 1: two-fan board, -1: entry missing or another model.
using BoardModel = int;

inline constexpr BoardModel kBoardSingleFan = 0;
inline constexpr BoardModel kBoardTwoFan = 1;
inline constexpr BoardModel kBoardUnknown = -1;

// Return: the board model, 0, 1 or -1.
BoardModel get_board_model(void);
// A line is set up only when one of its files is absent; a look at it that
// fails otherwise, or a refused direction write, fails the set-up.
// Return: 0 when line 42 is in place as an input, -1 on failure.
int init_fan_int_gpio(void);
// Line 45 is in place once its direction reads "out"; a line found exported
// but not an output gets its direction again. The direction and `value` are
// written together ("high" or "low"), so the line never passes through 0 on
// its way to a starting level of 1. A `value` of 0 is driven only beside a
// line 46 that is an output at 1: a line 46 that is absent or an input is set
// up first, with its own starting 1; beside a line 46 in place at 0, or one
// that can't be read or set up, line 45 starts at 1.
// Return: 0 when line 45 is in place (driven at `value` if it was missing or not an output),
// -1 on failure.
int init_fan_max_gpio(unsigned value);
// Return: 0 when line 46 is in place (driven at 1 if it was missing or not an output), -1 on failure.
int init_fan_min_gpio(void);
// Looks at line `number` (42, 45 or 46) as its set-up would, and writes nothing.
// Return: 1 when the line is in place, 0 when it needs setting up, -1 when a look failed.
int check_fan_line(unsigned number);
