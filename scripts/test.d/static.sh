#!/usr/bin/env bash
# Static builds: checks that the fully static programs (native, armhf,
# arm64) need no shared library at all and behave byte for byte like the
# dynamic release build.
#
# The preload simulation cannot reach a static program, so each case runs
# inside a chroot whose root is a temporary directory laid out as the
# appliance (/proc/sysboard, /sys/class/gpio, /var/lock, /run, /dev/usb as plain
# files); the machine's own /proc, /sys, /dev, /var/lock and /run are never seen.
# ARM programs run there under a copy of the static qemu. For each case the
# standard output, standard error, exit status and the files left in the
# root are compared with those of the dynamic native build.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list

for p in release static static-armhf static-arm64; do
    echo "=== build: $p"
    build_preset "$p" >/dev/null
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
note() { echo "static: $*"; }
bad() { echo "static: FAIL: $*"; fail=1; }

# --- the static programs need nothing at run time
for p in static static-armhf static-arm64; do
    for t in ups/gridwatch fan/ventctl fan/ventstat; do
        bin=build/$p/$t
        if readelf -lW "$bin" | grep -q INTERP; then bad "$bin asks for a dynamic loader"; fi
        if readelf -dW "$bin" 2>/dev/null | grep -q NEEDED; then bad "$bin needs shared libraries"; fi
    done
done

# --- fixtures: fixture_<case> ROOT lays out the appliance for one case
gpio_line() {  # ROOT N DIRECTION VALUE
    mkdir -p "$1/sys/class/gpio/gpio$2"
    printf '%s\n' "$3" >"$1/sys/class/gpio/gpio$2/direction"
    printf '%b' "$4" >"$1/sys/class/gpio/gpio$2/value"
}
board() {  # ROOT MODEL-LINE
    mkdir -p "$1/proc/sysboard" "$1/sys/class/gpio" "$1/var/lock" "$1/run" "$1/dev/usb"
    : >"$1/sys/class/gpio/export"
    [ -z "$2" ] || printf '%s\n' "$2" >"$1/proc/sysboard/boardmodel"
}
fixture_no_model()        { board "$1" ""; }
fixture_unknown_model()   { board "$1" "KRV3-PX"; }
fixture_single_fresh()    { board "$1" "KRV-PX"; }                 # export is a plain file: set-up fails
fixture_single_ready()    { board "$1" "KRV-PX rev B"; gpio_line "$1" 45 out "1\n"; }
fixture_two_ready()       { board "$1" "KRV2-PX"; gpio_line "$1" 45 out "0\n"; gpio_line "$1" 42 in "1\n"; gpio_line "$1" 46 out "1\n"; }
fixture_two_bad_int()     { fixture_two_ready "$1"; printf 'x' >"$1/sys/class/gpio/gpio42/value"; }
fixture_two_no_min_value(){ fixture_two_ready "$1"; rm "$1/sys/class/gpio/gpio46/value"; }
fixture_ups_missing()     { board "$1" ""; }
fixture_ups_not_hiddev()  { board "$1" ""; printf 'not a device\n' >"$1/dev/usb/hiddev0"; }
fixture_console_no_units(){ board "$1" ""; printf 'not a device\n' >"$1/dev/usb/hiddev3"; }

# case name | fixture | program | arguments
cases=(
    "vs-no-model|no_model|ventstat|"
    "vs-unknown-model|unknown_model|ventstat|"
    "vs-setup-fails|single_fresh|ventstat|"
    "vs-single|single_ready|ventstat|extra args"
    "vs-two|two_ready|ventstat|"
    "vs-two-bad-int|two_bad_int|ventstat|"
    "vc-no-model|no_model|ventctl|FAN_MAX ON"
    "vc-usage|single_ready|ventctl|"
    "vc-usage-lower|two_ready|ventctl|FAN_MAX on"
    "vc-single-max-off|single_ready|ventctl|FAN_MAX OFF"
    "vc-single-min|single_ready|ventctl|FAN_MIN ON"
    "vc-two-max-on|two_ready|ventctl|FAN_MAX ON"
    "vc-two-min-offset|two_ready|ventctl|FAN_MINIMUM OFFSET"
    "vc-two-no-min-value|two_no_min_value|ventctl|FAN_MAX ON"
    "vc-setup-fails|single_fresh|ventctl|FAN_MAX ON"
    "gw-no-target|no_model|gridwatch|"
    "gw-node-missing|ups_missing|gridwatch|/dev/usb/hiddev0"
    "gw-not-hiddev|ups_not_hiddev|gridwatch|/dev/usb/hiddev0 ignored"
    "gwc-no-units|console_no_units|gridwatch-console|"
)

# copy_libs ROOT PROGRAM...: the loader and libraries of dynamic programs,
# at their own paths inside ROOT.
copy_libs() {
    local root=$1 bin lib
    shift
    for bin in "$@"; do
        for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
            mkdir -p "$root$(dirname "$lib")"
            cp -L "$lib" "$root$lib"
        done
    done
}

# run_variant NAME BUILD-DIR DYNAMIC(0|1) [QEMU]: runs every case with the
# programs of BUILD-DIR; writes one description per case to $work/NAME/.
run_variant() {
    local vname=$1 build=$2 dynamic=$3 qemu=${4:-} runner="" case_line name fixture prog args root status
    local bindir=$work/bin-$vname
    mkdir -p "$bindir" "$work/$vname"
    cp "$build/ups/gridwatch" "$build/fan/ventctl" "$build/fan/ventstat" "$bindir/"
    ln -s gridwatch "$bindir/gridwatch-console"
    if [ -n "$qemu" ]; then
        cp "$(command -v "$qemu")" "$bindir/qemu"
        runner=/t/qemu
    fi
    for case_line in "${cases[@]}"; do
        IFS='|' read -r name fixture prog args <<<"$case_line"
        root=$work/root
        rm -rf "$root"
        mkdir -p "$root"
        "fixture_$fixture" "$root"
        mkdir -p "$root/t"
        cp -a "$bindir/." "$root/t/"
        [ "$dynamic" = 0 ] || copy_libs "$root" "$bindir/gridwatch" "$bindir/ventctl" "$bindir/ventstat"
        status=0
        # shellcheck disable=SC2086
        (cd "$root" && exec chroot "$root" $runner /t/$prog $args) \
            </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
        rm -rf "$root/t" "$root/lib" "$root/lib64" "$root/usr"
        {
            echo "status $status"
            echo "--- stdout"; od -An -c "$work/stdout"
            echo "--- stderr"; od -An -c "$work/stderr"
            echo "--- files left in the root"
            (cd "$root" && find . \( -type f -o -type l \) -printf '%p %m\n' | LC_ALL=C sort |
                while read -r f m; do printf '%s %s:' "$f" "$m"; od -An -c "$f" | tr -s ' \n' ' '; echo; done)
        } >"$work/$vname/$name.txt"
    done
}

run_variant dynamic build/release 1
run_variant static build/static 0
run_variant static-armhf build/static-armhf 0 qemu-arm-static
run_variant static-arm64 build/static-arm64 0 qemu-aarch64-static

for v in static static-armhf static-arm64; do
    for case_line in "${cases[@]}"; do
        name=${case_line%%|*}
        if ! diff -u "$work/dynamic/$name.txt" "$work/$v/$name.txt" >"$work/diff"; then
            bad "$v differs from the dynamic build in case $name:"
            cat "$work/diff"
        fi
    done
done
# A case that ran nothing (a chroot failure, say) would compare equal everywhere.
for case_line in "${cases[@]}"; do
    name=${case_line%%|*}
    grep -q '^status \(0\|1\|255\)$' "$work/dynamic/$name.txt" || { bad "case $name did not run:"; cat "$work/dynamic/$name.txt"; }
done
[ "$fail" = 0 ] && note "${#cases[@]} cases alike in the dynamic, static, static armhf and static arm64 builds"
exit $fail
