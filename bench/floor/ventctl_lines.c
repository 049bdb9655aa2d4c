/* Floor of `ventctl FAN_MAX ON` on the two-fan board with its lines in
   place: line 45 to 1, then line 46 to 0; nothing printed. */
#include "floor.h"

int main(int argc, char **argv)
{
	if (!floor_two_fan_board())
		return 255;
	(void)floor_fan_lock();
	if (!floor_lines_in_place())
		return 255;
	if (argc != 3 || strncmp(argv[1], "FAN_MAX", 7) != 0 || strncmp(argv[2], "ON", 2) != 0)
		return 255;
	/* The lock goes with the process: nothing is printed after the switch. */
	return floor_put(VAL45, "1\n") == 0 && floor_put(VAL46, "0\n") == 0 ? 0 : 255;
}
