#!/usr/bin/env bash
# gridwatch against a simulated UPS: one on mains, one on battery.
# Usage: demo/10-ups.sh BUILD_DIR   (e.g. build/release)
set -euo pipefail
. "$(dirname "$0")/common.sh"
demo_init "${1:-}" ups/gridwatch
gridwatch="$build/ups/gridwatch"
mkdir -p "$sandbox/fs/var/lock"

run() {
    echo "\$ gridwatch $*"
    local out status
    out=$(SIM_ROOT="$sandbox" LD_PRELOAD="$preload" "$gridwatch" "$@" 2>&1) && status=0 || status=$?
    # The charge line ends with the UPS's own CR; show it.
    printf '%s\n' "$out" | sed 's/\r$/\\r/'
    echo "(exit status $status)"
    echo
    [ "$status" -eq 0 ] || demo_status=1
}

demo_status=0

echo "== UPS on mains (/dev/usb/hiddev0)"
ups_node hiddev0 0 100
run /dev/usb/hiddev0

echo "== UPS on battery (/dev/usb/hiddev1)"
ups_node hiddev1 1 063
run /dev/usb/hiddev1

exit $demo_status
