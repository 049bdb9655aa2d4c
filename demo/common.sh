# Sourced by the demo scenes: the build's programs, a sandbox for the
# simulated appliance, and a scripted UPS.

# demo_init BUILD_DIR PROGRAM...: sets $build and $preload, checks that the
# programs (paths relative to the build) exist, and makes $sandbox, removed
# on exit.
demo_init() {
    build=$(cd "${1:?build directory}" && pwd)
    shift
    preload="$build/sim/libsimappliance.so"
    local f
    for f in "$@" sim/libsimappliance.so; do
        [ -e "$build/$f" ] || { echo "missing $build/$f (build the release preset first)" >&2; exit 1; }
    done
    sandbox=$(mktemp -d "${TMPDIR:-/tmp}/demo.XXXXXX")
    trap 'rm -rf "$sandbox"' EXIT
}

# ups_node NODE BIT7 CHARGE: a UPS of the supported vendor on /dev/usb/NODE
# whose status line carries BIT7 at position 38 (utility failure) and whose
# charge reply is CHARGE.
ups_node() {
    local node=$1 bit7=$2 charge=$3
    mkdir -p "$sandbox/fs/dev/usb"
    cat >"$sandbox/fs/dev/usb/$node" <<NODE
vendor=0x0590
out=10
in=64
on Q1\\r=(230.0 230.0 230.0 012 50.0 13.6 25.0 ${bit7}0001000\\r
on Bl ?\\r=${charge}\\r
NODE
}
