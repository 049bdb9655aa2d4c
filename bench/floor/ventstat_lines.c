/* Floor of `ventstat` on the two-fan board with its lines in place: the
   three state lines in one write, after the lock is let go. */
#include "floor.h"

/* Appends "NAME: ON\n" or "NAME: OFF\n" for the level in VALUE to OUT.
   Returns the new end of OUT, or NULL when the level is not 0 or 1. */
static char *state_line(char *out, const char *name, const char *value)
{
	char level[4];
	const char *word;

	if (floor_read(value, level, sizeof level) < 1 || (level[0] != '0' && level[0] != '1'))
		return NULL;
	word = level[0] == '1' ? ": ON\n" : ": OFF\n";
	memcpy(out, name, 7);
	strcpy(out + 7, word);
	return out + 7 + strlen(word);
}

int main(void)
{
	char report[64], *end = report;
	int lock;

	if (!floor_two_fan_board())
		return 255;
	lock = floor_fan_lock();
	if (!floor_lines_in_place())
		return 255;
	end = state_line(end, "FAN_MAX", VAL45);
	if (end != NULL)
		end = state_line(end, "FAN_INT", VAL42);
	if (end != NULL)
		end = state_line(end, "FAN_MIN", VAL46);
	if (end == NULL)
		return 255;
	/* The lock is let go before the report, which may block. */
	close(lock);
	return write(1, report, (size_t)(end - report)) == end - report ? 0 : 255;
}
