/* Floor of `ventctl FAN_MAX ON` on the two-fan board whose lines are not
   exported yet: each line exported and given its direction (an output with
   its starting level in one write), line 46 first driven to its starting 1
   so that line 45 may start at 0 beside it, then line 45 to 1 and line 46
   to 0. */
#include <errno.h>

#include "floor.h"

/* Exports line N (its number as text in NUMBER) and writes DIRECTION.
   Returns 0 when the direction file took it, -1 otherwise. */
static int set_up(const char *number, const char *direction_path, const char *direction)
{
	(void)floor_put("/sys/class/gpio/export", number);
	return floor_put(direction_path, direction);
}

/* Line 45 starts at 0 only beside a line 46 known to drive 1: the tools
   look at line 46 first.  Not exported (the main path), or an input, it
   gets its whole set-up here, with its starting 1, since the chip may still
   drive it at 0.  Returns 1 when line 46 drives 1, 0 when it may be at 0
   (line 45 then starts at 1). */
static int fan_min_driven_high(void)
{
	char text[8];
	int got = floor_read(DIR46, text, sizeof text);

	if (got < 0 && errno == ENOENT)
		return set_up("46\n", DIR46, "high\n") == 0;
	if (got == 3 && memcmp(text, "in\n", 3) == 0)
		return floor_put(DIR46, "high\n") == 0;
	return got == 4 && memcmp(text, "out\n", 4) == 0 && floor_read(VAL46, text, sizeof text) > 0 &&
	       text[0] == '1';
}

int main(int argc, char **argv)
{
	struct stat st;

	if (!floor_two_fan_board())
		return 255;
	(void)floor_fan_lock();
	/* Main path: no line is there; the first look at each tells so. */
	if (stat(DIR45, &st) == 0)
		return 255;
	(void)floor_put("/sys/class/gpio/export", "45\n");
	if (floor_put(DIR45, fan_min_driven_high() ? "low\n" : "high\n") != 0)
		return 255;
	if (stat(DIR42, &st) == 0 || set_up("42\n", DIR42, "in\n") != 0)
		return 255;
	/* Line 46 is in place now, as its own set-up would find it. */
	if (argc != 3 || strncmp(argv[1], "FAN_MAX", 7) != 0 || strncmp(argv[2], "ON", 2) != 0)
		return 255;
	return floor_put(VAL45, "1\n") == 0 && floor_put(VAL46, "0\n") == 0 ? 0 : 255;
}
