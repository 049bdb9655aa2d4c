// The opening steps that both fan tools take before they do their own work;
// part of each entry point, not of the fan module.
#pragma once

#include "fan/board_gpio.h"

// Identifies the board and sets up its lines, printing the tool's message
// for the first step that fails.
// Return: the board model (0 or 1) when every line is in place, -1 otherwise.
BoardModel prepare_board(void);
