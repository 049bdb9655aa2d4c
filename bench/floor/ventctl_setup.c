/* Floor of `ventctl FAN_MAX ON` on the two-fan board whose lines are not
   exported yet: each line exported and given its direction (an output with
   its starting level in one write), line 46 at its starting 1 before line 45
   at its starting 0 so that the two are never low together, then line 45 to
   1 and line 46 to 0. */
#include "floor.h"

/* Exports line N (its number as text in NUMBER) and writes DIRECTION.
   Returns 0 when the direction file took it, -1 otherwise. */
static int set_up(const char *number, const char *direction_path, const char *direction)
{
	(void)floor_put("/sys/class/gpio/export", number);
	return floor_put(direction_path, direction);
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
	if (stat(DIR46, &st) == 0 || set_up("46\n", DIR46, "high\n") != 0 || floor_put(DIR45, "low\n") != 0)
		return 255;
	if (stat(DIR42, &st) == 0 || set_up("42\n", DIR42, "in\n") != 0)
		return 255;
	if (argc != 3 || strncmp(argv[1], "FAN_MAX", 7) != 0 || strncmp(argv[2], "ON", 2) != 0)
		return 255;
	return floor_put(VAL45, "1\n") == 0 && floor_put(VAL46, "0\n") == 0 ? 0 : 255;
}
