#!/usr/bin/env bash
# gridwatch against a simulated UPS: one on mains, one on battery.
# Usage: demo/10-ups.sh BUILD_DIR   (e.g. build/release)
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
gridwatch="$build/ups/gridwatch"
preload="$build/sim/libsimappliance.so"
for f in "$gridwatch" "$preload"; do
    [ -e "$f" ] || { echo "missing $f (build the release preset first)" >&2; exit 1; }
done

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/ups-demo.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/fs/dev/usb" "$sandbox/fs/var/lock"

# A UPS of the supported vendor whose Q1 status line carries `bit7` at
# position 38 (utility failure) and whose charge reply is `charge`.
ups_node() {
    local node=$1 bit7=$2 charge=$3
    cat >"$sandbox/fs/dev/usb/$node" <<NODE
vendor=0x0590
out=10
in=64
on Q1\\r=(230.0 230.0 230.0 012 50.0 13.6 25.0 ${bit7}0001000\\r
on Bl ?\\r=${charge}\\r
NODE
}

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
