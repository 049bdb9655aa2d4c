#!/usr/bin/env bash
# What each released program costs beside its floor program (bench/floor/),
# the cheapest C program that does the same job on its main path, with the
# same standard output, standard error, exit status and files touched, built
# with the tools' flags. Not part of the test suite.
#
#   bash bench/run.sh [--arch amd64|armhf]... [--no-vm] [--tree DIR]
#
# --arch: the architectures to measure (default both); --no-vm: leave out
# the real-kernel figures (system calls, peak RSS, wall time); --tree: take
# the released programs from another checkout's release and armhf builds
# (built here when missing), everything else from this one, to compare two
# versions with the same floors. BENCH_KEEP=1 keeps the scratch directory.
#
# Scenarios (the two-fan board; the UPS answers at once):
#   ventstat_lines   `ventstat`, lines already set up
#   ventctl_lines    `ventctl FAN_MAX ON`, lines already set up
#   ventctl_setup    `ventctl FAN_MAX ON`, lines not yet exported
#   gridwatch        a whole `gridwatch /dev/usb/hiddev0` run
#
# Figures, each as tool / floor:
#   system calls   on the real kernel, in the rig's VM (vmtest/run_vm.sh
#                  --bench), counted with ptrace from the end of the exec to
#                  the exit (bench/guest/syscount.c), standard streams on
#                  /dev/null;
#   instructions   user-space instructions of the program, the dynamic
#                  loader and libc included, counted by callgrind on the
#                  simulated appliance (amd64 only): the instructions run
#                  inside the simulation's preload library, entered from
#                  the program, are left out; the floors write sysfs
#                  through streams there, as the simulation needs;
#   peak RSS       VmHWM as the program exits, in the VM;
#   wall time      median from fork to exit, in the VM under TCG: the
#                  emulator's speed, not the board's.
# Before measuring, each floor is checked against its tool, in the VM and on
# the simulated appliance. Targets: system calls <= 1.15, instructions <=
# 1.25. The last lines, one per scenario and architecture, are for scripts:
#   floor SCENARIO ARCH syscalls RATIO instructions RATIO
# with "-" for a figure not measured there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
archs=() vm=1 tree=$root
while [ $# -gt 0 ]; do
    case $1 in
        --arch) archs+=("$2"); shift 2 ;;
        --no-vm) vm=; shift ;;
        --tree) tree=$(cd "$2" && pwd); shift 2 ;;
        *) echo "usage: bash bench/run.sh [--arch amd64|armhf]... [--no-vm] [--tree DIR]" >&2; exit 2 ;;
    esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 armhf)
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list scripts/deps/vmtest.list bench/deps.list

preset_of() { if [ "$1" = amd64 ]; then echo release; else echo armhf; fi; }
tool_bin() { echo "$tree/build/$(preset_of "$1")/${path_of[$2]}"; }
scenarios=(ventstat_lines ventctl_lines ventctl_setup gridwatch)
declare -A tool_of=([ventstat_lines]=ventstat [ventctl_lines]=ventctl [ventctl_setup]=ventctl [gridwatch]=gridwatch)
declare -A args_of=([ventstat_lines]="" [ventctl_lines]="FAN_MAX ON" [ventctl_setup]="FAN_MAX ON" [gridwatch]=/dev/usb/hiddev0)
declare -A path_of=([ventstat]=fan/ventstat [ventctl]=fan/ventctl [gridwatch]=ups/gridwatch)

work=$(mktemp -d)
trap '[ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
log() { echo "bench: $*" >&2; }

for arch in "${archs[@]}"; do
    p=$(preset_of "$arch")
    log "building the $p preset"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j2 --target gridwatch ventctl ventstat simappliance \
        vmhelper vmtest_stopwatch vmtest_noop >/dev/null
    if [ "$tree" != "$root" ]; then
        (cd "$tree" && cmake --preset "$p" >/dev/null && cmake --build --preset "$p" -j2 --target gridwatch ventctl ventstat >/dev/null)
    fi
done

# The floors with the released programs' flags (cmake/ProductFlags.cmake,
# MinSizeRel): -Os, fortified, the warnings, full RELRO and the libc-only
# link options; the fan lock's path as the fan tools have it.
lock_path=$(sed -n 's/.*kLockPath = "\(.*\)";.*/\1/p' "$tree/fan/fan_config.h")
[ -n "$lock_path" ] || { log "no kLockPath in $tree/fan/fan_config.h: the fan floors need the fan lock's path"; exit 1; }
cflags=(-Os -DNDEBUG -D_FORTIFY_SOURCE=2 -Wall -Wextra -Werror "-DFAN_LOCK_PATH=\"$lock_path\"")
# shellcheck disable=SC2054  # commas of the linker options
lflags=(-Wl,-z,relro -Wl,-z,now -static-libgcc -Wl,--as-needed)
# The C compiler that CMake chose for the preset's tree.
preset_cc() {  # PRESET
    sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' build/"$1"/CMakeFiles/*/CMakeCCompiler.cmake | head -1
}
# The rig's initramfs has no ld.so.cache, so the loader would look for libc
# in every hwcaps directory first (about 20 calls on amd64, 90 on armhf). An
# installed system has the cache: the guest gets one that names libc where
# vmtest/run_vm.sh puts it (ldd's path for host programs, /lib for the
# others). Format: glibc's "glibc-ld.so.cache1.1", little-endian, one entry.
# shellcheck disable=SC2059  # the octal escapes are the format
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"; }
ld_cache() {  # ARCH
    local lib flags key=libc.so.6
    if [ "$1" = amd64 ]; then
        lib=$(ldd "$(tool_bin amd64 ventstat)" | awk '$1 == "libc.so.6" { print $3 }')
        flags=$((0x0303))  # FLAG_ELF_LIBC6 | FLAG_X8664_LIB64
    else
        lib=/lib/libc.so.6
        flags=$((0x0903))  # FLAG_ELF_LIBC6 | FLAG_ARM_LIBHF
    fi
    local strings=$((48 + 24))
    printf 'glibc-ld.so.cache1.1'
    le32 1; le32 $((${#key} + ${#lib} + 2))
    printf '\002\000\000\000'  # little-endian
    le32 0; le32 0; le32 0; le32 0
    le32 "$flags"; le32 "$strings"; le32 $((strings + ${#key} + 1)); le32 0; le32 0; le32 0
    printf '%s\000%s\000' "$key" "$lib"
}
for arch in "${archs[@]}"; do
    p=$(preset_of "$arch")
    cc=$(preset_cc "$p")
    mkdir -p "$work/$arch/bench" "$work/$arch/simfloor"
    for s in "${scenarios[@]}"; do
        "$cc" "${cflags[@]}" -Ibench/floor "bench/floor/$s.c" "${lflags[@]}" -o "$work/$arch/bench/floor_$s"
        # The simulated appliance models sysfs writes through streams alone.
        "$cc" "${cflags[@]}" -DFLOOR_STREAM_WRITES -Ibench/floor "bench/floor/$s.c" "${lflags[@]}" \
            -o "$work/$arch/simfloor/floor_$s"
    done
    "$cc" -O2 -Wall -Wextra -Werror bench/guest/syscount.c -static -o "$work/$arch/bench/syscount"
    cp bench/guest/bench.sh "$work/$arch/bench/bench.sh"
    ld_cache "$arch" >"$work/$arch/bench/ld.so.cache"
    "$cc" -Os -DNDEBUG -Wall -Wextra -Werror bench/minimal.c -static-libgcc -Wl,--as-needed -o "$work/$arch/minimal"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r == "-") ? "-" : (r <= t) ? "ok" : "MISSED" }'; }

# ---- size and libraries ------------------------------------------------------

stripped_size() {  # STRIP FILE
    "$1" -o "$work/stripped" "$2" && stat -c %s "$work/stripped"
}
needed() {
    readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
echo "## Stripped size (target <= 1.5x the one-line program bench/minimal.c) and needed libraries (target: libc alone)"
echo
printf '| %-10s | %-6s | %9s | %9s | %5s | %-6s | %-10s |\n' program arch bytes minimal ratio target needed
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ------------ -------- ----------- ----------- ------- -------- ------------
for arch in "${archs[@]}"; do
    if [ "$arch" = amd64 ]; then strip='strip'; else strip='arm-linux-gnueabihf-strip'; fi
    base=$(stripped_size $strip "$work/$arch/minimal")
    for t in gridwatch ventctl ventstat; do
        size=$(stripped_size $strip "$(tool_bin "$arch" $t)")
        r=$(ratio "$size" "$base")
        n=$(needed "$(tool_bin "$arch" $t)")
        printf '| %-10s | %-6s | %9d | %9d | %5s | %-6s | %-10s |\n' "$t" "$arch" "$size" "$base" "$r" \
            "$([ "$(verdict "$r" 1.5)" = ok ] && [ "$n" = libc.so.6 ] && echo ok || echo MISSED)" "$n"
    done
done
echo

# ---- instructions on the simulated appliance (amd64) -----------------------

declare -A fig  # fig[SCENARIO.ARCH.PROGRAM.FIGURE]
checks_failed=0
sim=$work/sim
simlib=$root/build/release/sim/libsimappliance.so

sim_prepare() {  # SCENARIO: a fresh sandbox in the scenario's starting state
    rm -rf "$sim"
    mkdir -p "$sim/fs/dev/usb" "$sim/fs/var/lock" "$sim/fs/run" "$sim/fs/sys/class/gpio" "$sim/fs/proc/sysboard" "$sim/gpio"
    : >"$sim/fs/sys/class/gpio/export"
    printf 'KRV2-PX\n' >"$sim/fs/proc/sysboard/boardmodel"
    printf 'vendor=0x0590\nout=10\nin=64\n%s\n%s\n' 'on Q1\r=(230.0 230.0 230.0 012 50.0 13.6 25.0 00001000\r' \
        'on Bl ?\r=100\r' >"$sim/fs/dev/usb/hiddev0"
    case $1 in
        ventstat_lines | ventctl_lines)
            SIM_ROOT=$sim LD_PRELOAD=$simlib "$(tool_bin amd64 ventstat)" >/dev/null 2>&1 ;;
    esac
    rm -f "$sim/trace"
}
sim_run() {  # LABEL PROGRAM ARGS...: one run, its output and effects in $work/LABEL.*
    local label=$1
    shift
    local rc=0
    (cd "$work" && SIM_ROOT=$sim LD_PRELOAD=$simlib "$@" >"$work/$label.out" 2>"$work/$label.err" </dev/null) || rc=$?
    echo "$rc" >"$work/$label.rc"
    {
        grep -E '^(write |ups )' "$sim/trace" || true
        (cd "$sim/fs" && find . -path ./dev -prune -o -type f -print | sort | while read -r f; do
            printf '%s %s\n' "$f" "$(head -c 16 "$f" | od -An -c | tr -s ' ')"; done)
    } >"$work/$label.rec"
}
# Instructions of the last callgrind run, without those that ran inside the
# simulation's library (or valgrind's own preload) when entered from outside.
own_instructions() {  # CALLGRIND_OUT
    awk '
        /^(summary|totals):/ { total = $2 }
        /^ob=/ { ob = substr($0, 4); cob = "" }
        /^fn=/ { cob = "" }
        /^cob=/ { cob = substr($0, 5) }
        /^calls=/ { incall = 1; next }
        incall {
            callee = (cob != "") ? cob : ob
            if (callee ~ /libsimappliance|vgpreload_/ && ob !~ /libsimappliance|vgpreload_/) left += $2
            incall = 0; cob = ""
        }
        END { print total - left }' "$1"
}

if [[ " ${archs[*]} " == *" amd64 "* ]]; then
    log "instructions on the simulated appliance (amd64, callgrind)"
    for s in "${scenarios[@]}"; do
        read -r -a a <<<"${args_of[$s]}"
        sim_prepare "$s"; sim_run tool "$(tool_bin amd64 "${tool_of[$s]}")" "${a[@]}"
        sim_prepare "$s"; sim_run floor "$work/amd64/simfloor/floor_$s" "${a[@]}"
        for part in out err rc rec; do
            if ! cmp -s "$work/tool.$part" "$work/floor.$part"; then
                log "floor check $s (simulated appliance): $part differs"
                diff "$work/tool.$part" "$work/floor.$part" | head -10 >&2 || true
                checks_failed=$((checks_failed + 1))
            fi
        done
        for who in tool floor; do
            if [ $who = tool ]; then prog=$(tool_bin amd64 "${tool_of[$s]}"); else prog=$work/amd64/simfloor/floor_$s; fi
            sim_prepare "$s"
            (cd "$work" && SIM_ROOT=$sim LD_PRELOAD=$simlib valgrind -q --tool=callgrind --compress-strings=no \
                --compress-pos=no --callgrind-out-file="$work/cg.out" "$prog" "${a[@]}" >/dev/null 2>&1 </dev/null) || true
            fig[$s.amd64.$who.instr]=$(own_instructions "$work/cg.out")
        done
    done
fi

# ---- the real kernel --------------------------------------------------------

# The rig's kernel cache of this build is shared: only the first run of
# either fetches the kernel.
if [ -n "$vm" ]; then
    for arch in "${archs[@]}"; do
        p=$(preset_of "$arch")
        b=$root/build/$p
        vmwork=$b/bench/vm-$arch
        mkdir -p "$vmwork" "$b/vmtest/work-$arch/cache"
        [ -e "$vmwork/cache" ] || ln -s "$b/vmtest/work-$arch/cache" "$vmwork/cache"
        rig=(--work "$vmwork" --arch "$arch" --kernel 6.1
            --gridwatch "$(tool_bin "$arch" gridwatch)" --ventctl "$(tool_bin "$arch" ventctl)"
            --ventstat "$(tool_bin "$arch" ventstat)" --helper "$b/vmtest/vmhelper"
            --stopwatch "$b/vmtest/vmtest_stopwatch" --noop "$b/vmtest/vmtest_noop"
            --sim "$b/sim/libsimappliance.so" --deadline 900 --bench "$work/$arch/bench")
        if [ "$arch" != amd64 ]; then
            sysroot=$(sed -n 's/^CROSS_SYSROOT:[A-Z]*=//p' "$b/CMakeCache.txt")
            rig+=(--userland "$arch" --sysroot "$sysroot")
        fi
        log "real kernel, $arch (vmtest/run_vm.sh --bench, under TCG)"
        bash vmtest/run_vm.sh "${rig[@]}" >"$work/vm-$arch.log" 2>&1 || { cat "$work/vm-$arch.log" >&2; exit 1; }
        while read -r _ kind s who rest; do
            case $kind in
                COUNT)
                    fig[$s.$arch.$who.sys]=$(sed -n 's/.*syscalls=\([0-9]*\).*/\1/p' <<<"$rest")
                    fig[$s.$arch.$who.rss]=$(sed -n 's/.*hwm_kb=\([0-9]*\).*/\1/p' <<<"$rest") ;;
                TIME) fig[$s.$arch.$who.wall]=$(sed -n 's/.*median_us=\([0-9]*\).*/\1/p' <<<"$rest") ;;
                CALLS) fig[$s.$arch.$who.calls]=$rest ;;
            esac
        done < <(grep '^BENCH ' "$work/vm-$arch.log")
        if grep -q '^FAIL ' "$work/vm-$arch.log"; then
            grep -A8 '^FAIL ' "$work/vm-$arch.log" >&2
            checks_failed=$((checks_failed + 1))
        fi
    done
fi

# ---- tables --------------------------------------------------------------------

# System call names by number, from the C library's kernel headers.
call_names() {  # ARCH
    if [ "$1" = amd64 ]; then
        sed -n 's/^#define __NR_\([a-z0-9_]*\) \([0-9]*\)$/\2 \1/p' /usr/include/x86_64-linux-gnu/asm/unistd_64.h
    else
        sed -n 's/^#define __NR_\([a-z0-9_]*\) (__NR_SYSCALL_BASE + \([0-9]*\))$/\2 \1/p' \
            /usr/arm-linux-gnueabihf/include/asm/unistd-eabi.h
    fi
}
# The tool's calls beyond the floor's, by name: "+N name" (or -N where the
# floor makes more).
excess() {  # ARCH SCENARIO
    local t f
    t=$(val "$2.$1.tool.calls") f=$(val "$2.$1.floor.calls")
    [ -n "$t$f" ] || return 0
    { call_names "$1" | sed 's/^/N /'; echo "$t" | tr ' ' '\n' | sed -n 's/^[0-9]/T &/p'
        echo "$f" | tr ' ' '\n' | sed -n 's/^[0-9]/F &/p'; } |
        awk '$1 == "N" { name[$2] = $3; next }
             { n = ($2 in name) ? name[$2] : "nr" $2; d[n] += ($1 == "T") ? 1 : -1 }
             END { for (n in d) if (d[n] != 0) { s = (d[n] > 0) ? "+" : ""; printf "%s%d %s\n", s, d[n], n } }' |
        sort -k2 | tr '\n' ' '
}

val() { echo "${fig[$1]:-}"; }
pair() { local t f; t=$(val "$1.tool.$2") f=$(val "$1.floor.$2"); [ -n "$t$f" ] && echo "$t / $f" || echo -; }
ms() { if [ -n "$1" ]; then awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; fi; }
for arch in "${archs[@]}"; do
    echo "## $arch: tool / floor"
    echo
    printf '| %-14s | %-11s | %5s | %-6s | %-17s | %5s | %-6s | %-13s | %-13s |\n' scenario "syscalls" ratio target \
        instructions ratio target "peak RSS (kB)" "wall (ms)"
    printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ---------------- ------------- ------- -------- ------------------- ------- -------- --------------- ---------------
    for s in "${scenarios[@]}"; do
        k=$s.$arch
        rs=$(ratio "$(val "$k.tool.sys")" "$(val "$k.floor.sys")")
        ri=$(ratio "$(val "$k.tool.instr")" "$(val "$k.floor.instr")")
        wt=$(ms "$(val "$k.tool.wall")") wf=$(ms "$(val "$k.floor.wall")")
        printf '| %-14s | %-11s | %5s | %-6s | %-17s | %5s | %-6s | %-13s | %-13s |\n' "$s" "$(pair "$k" sys)" "$rs" \
            "$(verdict "$rs" 1.15)" "$(pair "$k" instr)" "$ri" "$(verdict "$ri" 1.25)" "$(pair "$k" rss)" \
            "$([ -n "$wt" ] && echo "$wt / $wf" || echo -)"
    done
    echo
    if [ -n "$vm" ]; then
        echo "System calls the tool makes beyond its floor ($arch):"
        echo
        for s in "${scenarios[@]}"; do echo "- $s: $(excess "$arch" "$s")"; done
        echo
    fi
done
echo "System calls: real kernel (Linux 6.1 in the rig's VM), exec to exit. Instructions:"
echo "callgrind on the simulated appliance, the simulation's own left out. Wall time:"
echo "median in the VM under TCG, gridwatch's two 1 s reply waits included."
[ "$checks_failed" = 0 ] || echo "WARNING: $checks_failed floor check(s) failed: the figures compare unlike runs"
echo
for arch in "${archs[@]}"; do
    for s in "${scenarios[@]}"; do
        k=$s.$arch
        echo "floor $s $arch syscalls $(ratio "$(val "$k.tool.sys")" "$(val "$k.floor.sys")") instructions $(ratio "$(val "$k.tool.instr")" "$(val "$k.floor.instr")")"
    done
done
[ "$checks_failed" = 0 ]
