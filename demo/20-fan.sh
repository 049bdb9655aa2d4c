#!/usr/bin/env bash
# ventstat and ventctl on both boards of the simulated appliance: the first
# run sets the fan lines up, a switch, then a report.
# Usage: demo/20-fan.sh BUILD_DIR   (e.g. build/release)
set -euo pipefail
. "$(dirname "$0")/common.sh"
demo_init "${1:-}" fan/ventctl fan/ventstat
ventctl="$build/fan/ventctl"
ventstat="$build/fan/ventstat"

# A freshly started board: sysfs GPIO with nothing exported yet.
fresh_board() {
    local model=$1
    rm -rf "$sandbox/fs" "$sandbox/gpio" "$sandbox/trace"
    mkdir -p "$sandbox/fs/run" "$sandbox/fs/sys/class/gpio" "$sandbox/fs/proc/sysboard" "$sandbox/gpio"
    : >"$sandbox/fs/sys/class/gpio/export"
    printf '%s\n' "$model" >"$sandbox/fs/proc/sysboard/boardmodel"
}

# Runs one tool, shows its output, its status and what it wrote to sysfs;
# a status other than $expect_status fails the demo.
run() {
    local tool=$1
    shift
    echo "\$ $tool${*:+ $*}"
    : >"$sandbox/trace"
    local bin status=0
    [ "$tool" = ventctl ] && bin=$ventctl || bin=$ventstat
    SIM_ROOT="$sandbox" LD_PRELOAD="$preload" "$bin" "$@" 2>&1 || status=$?
    echo "(exit status $status)"
    if grep -q '^write ' "$sandbox/trace"; then
        sed -n 's/^write /  wrote: /p' "$sandbox/trace"
    fi
    echo
    [ "$status" -eq "$expect_status" ] || demo_status=1
}

demo_status=0
expect_status=0

echo "== single-fan board (KRV-PX)"
fresh_board KRV-PX
run ventstat
run ventctl FAN_MAX OFF
run ventstat
expect_status=255
run ventctl FAN_MIN ON
expect_status=0

echo "== two-fan board (KRV2-PX), fan input line reading 1"
fresh_board KRV2-PX
echo 1 >"$sandbox/gpio/input42"
run ventstat
run ventctl FAN_MAX ON
run ventstat
run ventctl
run ventctl FAN_MIN OFF
run ventstat

exit $demo_status
