/* The yardstick: the smallest useful C program, one line out and an exit
   status, built with the same flags as the tools. */
#include <stdio.h>

int main(void) {
    return fputs("FAN_MAX: ON\n", stdout) < 0;
}
