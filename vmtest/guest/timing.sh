# Sourced by init after the scenarios: reports, as INFO and TIME lines on the
# results channel, what the kernel gives the programs (its GPIO chips, the
# machine as the programs see it) and how long the programs take in this
# guest beside the smallest C program.  Nothing here passes or fails.

say "INFO kernel $(uname -r), programs see machine $(uname -m)"
for c in /sys/class/gpio/gpiochip*; do
    say "INFO $(basename "$c"): label $(cat "$c/label"), base $(cat "$c/base"), ngpio $(cat "$c/ngpio")"
done
for d in /dev/usb/hiddev*; do
    say "INFO $d: $(stat -c 'char %t:%T' "$d")"
done

# time_of LABEL RUNS PROGRAM ARGS...: one TIME line from stopwatch.
time_of() {
    _label=$1
    shift
    say "TIME $_label: $(cd /tmp/work && stopwatch "$@")"
}

# A complete status check: two queries, each with its one-second wait.
ups "on Q1\\r=$Q1_MAINS" "$CHARGE"
_gw=$(cd /tmp/work && stopwatch 3 /bin/gridwatch /dev/usb/hiddev0)
say "TIME gridwatch /dev/usb/hiddev0: $_gw"
_med=$(echo "$_gw" | sed -n 's/.*median_us=\([0-9]*\).*/\1/p')
[ -n "$_med" ] && say "TIME gridwatch beyond its two 1 s waits: median $((_med - 2000000)) us"

board KRV2-PX
gpio_clear
ventstat >/dev/null
time_of "noop (minimal C program)" 20 /bin/noop
time_of "ventstat" 20 /bin/ventstat
time_of "ventctl FAN_MAX ON" 20 /bin/ventctl FAN_MAX ON
gpio_clear
time_of "ventctl FAN_MAX ON, lines set up first" 1 /bin/ventctl FAN_MAX ON
