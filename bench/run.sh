#!/usr/bin/env bash
# Size, needed libraries and start-to-exit time of the released programs,
# each side by side with a minimal C program built with the same flags, and
# printed as a ratio to it. Not part of the test suite.
#
#   bash bench/run.sh [RUNS]        (RUNS: timed runs per command, default 300)
#
# Sizes are of stripped copies, for x86-64 (release preset) and armhf
# (armhf preset). Times are wall-clock, measured with hyperfine in one run
# on the simulated appliance (LD_PRELOAD, waits faked), the minimal program
# under the same preload: ventstat and ventctl on a two-fan board that is
# already set up, and a complete gridwatch run (status and charge queries)
# whose one-second waits return at once, so its time is all overhead.
#
# Targets: size <= 1.5x; fan tools' time <= 1.2x; gridwatch's time beyond
# its waits <= 1.5x; libc the only needed library.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list bench/deps.list
runs=${1:-300}

# sysfs and procfs live in memory: the simulated appliance's files go on a
# tmpfs of a private mount namespace when we may make one, so that disk
# writeback of the sandbox files (ext4 flushes a truncated-and-rewritten
# file on close) is not counted against the fan tools.
if [ -z "${BENCH_IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
    exec env BENCH_IN_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

tools=(ups/gridwatch fan/ventctl fan/ventstat)
for p in release armhf; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" --target gridwatch ventctl ventstat simappliance >/dev/null
done

work=$(mktemp -d)
trap 'umount "$work/sim" 2>/dev/null || true; rm -rf "$work"' EXIT

# The minimal program with the product's flags (cmake/ProductFlags.cmake,
# MinSizeRel): -Os, the warnings, and the libc-only link options.
cflags=(-Os -DNDEBUG -Wall -Wextra -Werror)
lflags=(-static-libgcc -Wl,--as-needed)
# The C compiler that CMake chose for the preset's tree.
preset_cc() {  # PRESET
    sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' build/"$1"/CMakeFiles/*/CMakeCCompiler.cmake | head -1
}
"$(preset_cc release)" "${cflags[@]}" bench/minimal.c "${lflags[@]}" -o "$work/minimal-amd64"
"$(preset_cc armhf)" "${cflags[@]}" bench/minimal.c "${lflags[@]}" -o "$work/minimal-armhf"

stripped_size() {  # STRIP FILE
    "$1" -o "$work/stripped" "$2" && stat -c %s "$work/stripped"
}
needed() {
    readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "ok" : "MISSED" }'; }

echo "## Stripped size (target <= 1.5x the minimal program)"
echo
printf '| %-10s | %-6s | %9s | %9s | %5s | %-6s |\n' program arch bytes minimal ratio target
printf '|%s|%s|%s|%s|%s|%s|\n' ------------ -------- ----------- ----------- ------- --------
for arch in amd64 armhf; do
    if [ $arch = amd64 ]; then dir=build/release strip=strip; else dir=build/armhf strip=arm-linux-gnueabihf-strip; fi
    base=$(stripped_size $strip "$work/minimal-$arch")
    for t in "${tools[@]}"; do
        size=$(stripped_size $strip "$dir/$t")
        r=$(ratio "$size" "$base")
        printf '| %-10s | %-6s | %9d | %9d | %5s | %-6s |\n' "${t#*/}" $arch "$size" "$base" "$r" "$(verdict "$r" 1.5)"
    done
done
echo

echo "## Needed libraries (target: libc alone)"
echo
printf '| %-10s | %-6s | %-22s | %-6s |\n' program arch needed target
printf '|%s|%s|%s|%s|\n' ------------ -------- ------------------------ --------
for arch in amd64 armhf; do
    if [ $arch = amd64 ]; then dir=build/release; else dir=build/armhf; fi
    printf '| %-10s | %-6s | %-22s | %-6s |\n' minimal $arch "$(needed "$work/minimal-$arch")" -
    for t in "${tools[@]}"; do
        n=$(needed "$dir/$t")
        printf '| %-10s | %-6s | %-22s | %-6s |\n' "${t#*/}" $arch "$n" "$([ "$n" = libc.so.6 ] && echo ok || echo MISSED)"
    done
done
echo

# The simulated appliance: a two-fan board and a UPS on mains.
sim=$work/sim
mkdir -p "$sim"
if [ -n "${BENCH_IN_NAMESPACE:-}" ] && mount -t tmpfs -o size=256m bench-sim "$sim"; then
    sim_fs="a tmpfs"
else
    sim_fs="$(df --output=fstype "$sim" | tail -1)"
fi
mkdir -p "$sim/fs/dev/usb" "$sim/fs/var/lock" "$sim/fs/sys/class/gpio" "$sim/fs/proc/sysboard" "$sim/gpio"
: >"$sim/fs/sys/class/gpio/export"
printf 'KRV2-PX\n' >"$sim/fs/proc/sysboard/boardmodel"
cat >"$sim/fs/dev/usb/hiddev0" <<'NODE'
vendor=0x0590
out=10
in=64
on Q1\r=(230.0 230.0 230.0 012 50.0 13.6 25.0 00001000\r
on Bl ?\r=100\r
NODE
export SIM_ROOT=$sim LD_PRELOAD=$PWD/build/release/sim/libsimappliance.so
b=build/release
"$b/fan/ventstat" >/dev/null   # sets the board up: later runs find the lines in place
out=$("$b/ups/gridwatch" /dev/usb/hiddev0)
[ "$out" = $'STATUS : ONLINE\nBCHARGE : 100\r' ] || { echo "gridwatch run is not complete: $out" >&2; exit 1; }

hyperfine -N --warmup 20 --runs "$runs" --export-csv "$work/times.csv" --style none \
    -n minimal "$work/minimal-amd64" \
    -n ventstat "$b/fan/ventstat" \
    -n ventctl "$b/fan/ventctl FAN_MAX ON" \
    -n gridwatch "$b/ups/gridwatch /dev/usb/hiddev0" >"$work/hyperfine.log" 2>&1
unset LD_PRELOAD

# Simulated calls per run: what the preload itself costs each program.
calls() { : >"$sim/trace"; "$@" >/dev/null 2>&1 || true; wc -l <"$sim/trace"; }
export LD_PRELOAD=$PWD/build/release/sim/libsimappliance.so
declare -A ncalls=(
    [minimal]=$(calls "$work/minimal-amd64")
    [ventstat]=$(calls "$b/fan/ventstat")
    [ventctl]=$(calls "$b/fan/ventctl" FAN_MAX ON)
    [gridwatch]=$(calls "$b/ups/gridwatch" /dev/usb/hiddev0)
)
unset LD_PRELOAD

echo "## Start-to-exit wall time, simulated appliance, x86-64 ($runs runs each; target on the ratio of medians)"
echo
printf '| %-10s | %11s | %9s | %9s | %5s | %-6s | %9s | %15s |\n' program "median (ms)" "min (ms)" "sd (ms)" ratio target "min ratio" "simulated calls"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------------ ------------- ----------- ----------- ------- -------- ----------- -----------------
for n in minimal ventstat ventctl gridwatch; do
    awk -F, -v n="$n" -v calls="${ncalls[$n]}" 'NR > 1 { median[$1] = $4; min[$1] = $7; sd[$1] = $3 }
        END {
            limit["ventstat"] = 1.2; limit["ventctl"] = 1.2; limit["gridwatch"] = 1.5
            r = median[n] / median["minimal"]
            v = (n == "minimal") ? "-" : ((r <= limit[n]) ? "ok" : "MISSED")
            printf "| %-10s | %11.3f | %9.3f | %9.3f | %5.2f | %-6s | %9.2f | %15d |\n", n, median[n] * 1000, min[n] * 1000, sd[n] * 1000, r, v, min[n] / min["minimal"], calls
        }' "$work/times.csv"
done
echo
echo "gridwatch's mandated waits (two replies of one second each, 2 s) are faked"
echo "away above; on a real UPS a complete run takes 2 s plus the figure shown."
echo "The simulated appliance's files were on $sim_fs. Every simulated call is"
echo "traced to a file by the preload, which the real kernel interfaces do not cost."
