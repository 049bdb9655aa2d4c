#!/usr/bin/env bash
# Two fan runs started together, many times, on the simulated appliance:
# how often the two-fan board ends with lines 45 and 46 other than one at 1,
# as the last switch left them. Not part of the test suite.
#
#   bash bench/fan_race.sh [BUILD_DIR] [RUNS]   (default build/release, 300)
#
# pair:  lines in place with FAN_MIN running; `ventctl FAN_MAX ON` and
#        `ventctl FAN_MIN ON` together; either end state (10 or 01) is right.
# fresh: lines not yet exported; `ventstat` and `ventctl FAN_MAX ON`
#        together; only FAN_MAX on (10) is right.
# kept45_0, kept45_1, kept46_0, kept46_1: as fresh, the other lines in
#        place with a fan running, but line 45 (or 46) unexported while the
#        chip keeps driving it at 0 (or 1), which a new export shows again;
#        only FAN_MAX on (10) is right.
# kept_both: FAN_MAX on, then lines 45 and 46 both unexported (kept at 1
#        and 0); only FAN_MAX on (10) is right.
# A round counts as broken when both runs exited 0 and the end state is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-300}
lib=$build/sim/libsimappliance.so
ventctl=$build/fan/ventctl
ventstat=$build/fan/ventstat
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sandbox() {
    rm -rf "$work/sim"
    mkdir -p "$work"/sim/fs/dev/usb "$work"/sim/fs/var/lock "$work"/sim/fs/run "$work"/sim/fs/sys/class/gpio \
        "$work"/sim/fs/proc/sysboard "$work"/sim/gpio
    : >"$work/sim/fs/sys/class/gpio/export"
    printf 'KRV2-PX\n' >"$work/sim/fs/proc/sysboard/boardmodel"
}
line() { # N DIRECTION LEVEL
    mkdir -p "$work/sim/fs/sys/class/gpio/gpio$1"
    printf '%s\n' "$2" >"$work/sim/fs/sys/class/gpio/gpio$1/direction"
    printf '%s\n' "$3" >"$work/sim/fs/sys/class/gpio/gpio$1/value"
}
kept() { # N DIRECTION LEVEL: unexported, the chip keeping direction and level
    mkdir -p "$work/sim/gpio/kept/gpio$1"
    printf '%s\n' "$2" >"$work/sim/gpio/kept/gpio$1/direction"
    printf '%s\n' "$3" >"$work/sim/gpio/kept/gpio$1/value"
}
level() { tr -d '\n' <"$work/sim/fs/sys/class/gpio/gpio$1/value" 2>/dev/null || true; }
on_sim() { SIM_ROOT=$work/sim LD_PRELOAD=$lib "$@" >/dev/null 2>&1; }

for scenario in pair fresh kept45_0 kept45_1 kept46_0 kept46_1 kept_both; do
    broken=0 failed=0
    for _ in $(seq "$runs"); do
        sandbox
        case $scenario in
        kept45_0) kept 45 out 0; line 42 in 0; line 46 out 1 ;;
        kept45_1) kept 45 out 1; line 42 in 0; line 46 out 0 ;;
        kept46_0) line 45 out 1; line 42 in 0; kept 46 out 0 ;;
        kept46_1) line 45 out 0; line 42 in 0; kept 46 out 1 ;;
        kept_both) kept 45 out 1; line 42 in 0; kept 46 out 0 ;;
        esac
        if [ "$scenario" = pair ]; then
            line 45 out 0; line 42 in 0; line 46 out 1
            on_sim "$ventctl" FAN_MAX ON & a=$!
            on_sim "$ventctl" FAN_MIN ON & b=$!
            right="10 01"
        else
            on_sim "$ventstat" & a=$!
            on_sim "$ventctl" FAN_MAX ON & b=$!
            right="10"
        fi
        sa=0 sb=0
        wait "$a" || sa=$?
        wait "$b" || sb=$?
        if [ "$sa" != 0 ] || [ "$sb" != 0 ]; then
            failed=$((failed + 1))
        elif [[ " $right " != *" $(level 45)$(level 46) "* ]]; then
            broken=$((broken + 1))
        fi
    done
    echo "$scenario: $runs rounds, $failed with a run that failed, $broken broke the invariant"
done
