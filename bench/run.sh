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
#                  loader and libc included, counted by callgrind (amd64
#                  only). The fan tools and their floors run natively on a
#                  plain file tree, as copies whose fixed paths are
#                  rewritten to the same length ("native"); gridwatch needs
#                  hiddev and runs on the simulated appliance, whose
#                  intercepted calls are left out of both counts ("sim",
#                  a lower bound);
#   peak RSS       VmHWM as the program exits, in the VM;
#   wall time      median from fork to exit, in the VM under TCG: the
#                  emulator's speed, not the board's.
# Before measuring, each floor is checked against its tool, in the VM, on
# the simulated appliance and on the native tree: same standard output,
# standard error, exit status and files touched. Each measured run must end
# with its checked run's exit status and leave its count; otherwise, and
# when a check fails, its figures print FAILED, the reasons are listed and
# the script exits 1. Targets: system calls <= 1.10, instructions <= 1.25,
# judged on the whole counts, not the rounded ratio. The last lines, one per
# scenario and architecture, are for scripts:
#   floor SCENARIO ARCH syscalls RATIO instructions RATIO
# with "-" for a figure not measured there by design (instructions on
# armhf, the VM's figures with --no-vm) and FAILED for a failed one.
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

# The ratio of two counts, to three places; "-" when either is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.3f", a / b }'; }
# Whether TOOL <= FLOOR * HUNDREDTHS / 100, in whole numbers: the verdict
# never rests on a rounded ratio.
within() { [ $(($1 * 100)) -le $(($2 * $3)) ]; }  # TOOL FLOOR HUNDREDTHS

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
            "$(within "$size" "$base" 150 && [ "$n" = libc.so.6 ] && echo ok || echo MISSED)" "$n"
    done
done
echo

# ---- bookkeeping -------------------------------------------------------------

declare -A fig  # fig[SCENARIO.ARCH.PROGRAM.FIGURE]: a figure as measured
declare -A bad  # bad[SCENARIO.ARCH.PROGRAM.FIGURE] or bad[SCENARIO.ARCH.check]: why it failed
failures=0
# A figure that failed, or a floor check that failed: its scenario prints
# FAILED and the script exits 1.
failed() {  # KEY REASON
    [ -n "${bad[$1]:-}" ] || failures=$((failures + 1))
    bad[$1]="${bad[$1]:+${bad[$1]}; }$2"
    log "FAILED $1: $2"
}
# Whether FIGURE is measured on ARCH in this run; every other one prints "-".
by_design() {  # FIGURE ARCH
    case $1 in
        instr) [ "$2" = amd64 ] ;;
        *) [ -n "$vm" ] ;;
    esac
}
# Whether the checked tool and floor runs left the same output, status and
# files in $work/{tool,floor}.{out,err,rc,rec}; KEY is SCENARIO.ARCH.
compare() {  # WHERE KEY
    local part
    for part in out err rc rec; do
        if ! cmp -s "$work/tool.$part" "$work/floor.$part"; then
            failed "$2.check" "floor check on $1: $part differs"
            diff "$work/tool.$part" "$work/floor.$part" | head -10 >&2 || true
        fi
    done
}

# ---- instructions (amd64) ----------------------------------------------------

# Instructions of a callgrind run, without those that ran inside the
# simulation's library (or valgrind's own preload) when entered from
# outside. Fails when the file holds no total.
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
        END { if (total !~ /^[0-9]+$/) exit 1; print total - left }' "$1"
}
# One counted run from DIR, from a fresh output file, valgrind started
# through `env -i` and the words in cg_via (variables, then a command). The
# loader and libc walk the environment (about 500 instructions a variable):
# every counted run gets that of a service, PATH alone, whoever runs the
# benchmark. The count stands only when the run ended as its checked run
# did (one that fails early runs fewer instructions) and callgrind left a
# total.
valgrind=$(command -v valgrind || true)
cg_via=()
count_instructions() {  # KEY CHECKED_RC DIR PROGRAM ARGS...
    local key=$1 want=$2 dir=$3 rc=0 n
    shift 3
    local out=$work/callgrind.$key.out
    rm -f "$out"
    (cd "$dir" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${cg_via[@]}" "$valgrind" -q --tool=callgrind \
        --compress-strings=no --compress-pos=no --callgrind-out-file="$out" "$@" \
        >/dev/null 2>"$work/callgrind.err" </dev/null) || rc=$?
    if [ "$rc" != "$want" ]; then
        failed "$key" "counted run exited $rc, its checked run $want"
        head -5 "$work/callgrind.err" >&2
    elif [ ! -s "$out" ]; then
        failed "$key" "callgrind wrote no counts"
    elif ! n=$(own_instructions "$out"); then
        failed "$key" "callgrind's output holds no total"
    else
        fig[$key]=$n
    fi
}

# The fan tools run natively, on a plain file tree: test-only copies of the
# programs whose fixed paths are rewritten to the same length, relative to
# the tree ("/sys/class/gpio/" to "sys//class/gpio/"), so that everything a
# program does runs and counts, its stdio included. The tree holds what the
# kernel would show on each scenario's path, and bench/native_gpio.c makes
# each export show its line before the program's next call, as the kernel
# does.
nat=$work/native
mkdir -p "$nat"
cc -O2 -Wall -Wextra -Werror bench/native_gpio.c -o "$nat/native_gpio"
gpio_via=("$nat/native_gpio" "$nat/fs/sys/class/gpio")
native_copy() {  # PROGRAM COPY: fails unless every fixed path was found
    perl -0777 -ne '
        $g = s{/sys/class/gpio/}{sys//class/gpio/}g;
        $b = s{/proc/sysboard/}{proc//sysboard/}g;
        $l = s{/run/fangpio\.lock}{run//fangpio.lock}g;
        print;
        exit(($g && $b && $l) ? 0 : 1);' "$1" >"$2" || { log "no fixed fan path to rewrite in $1"; exit 1; }
    chmod +x "$2"
}
native_prepare() {  # SCENARIO: the tree in the scenario's starting state
    rm -rf "$nat/fs"
    mkdir -p "$nat/fs/sys/class/gpio" "$nat/fs/proc/sysboard" "$nat/fs/run"
    printf 'KRV2-PX\n' >"$nat/fs/proc/sysboard/boardmodel"
    : >"$nat/fs/sys/class/gpio/export"
    case $1 in
        ventstat_lines | ventctl_lines)
            mkdir "$nat/fs/sys/class/gpio/gpio"{42,45,46}
            printf 'in\n' >"$nat/fs/sys/class/gpio/gpio42/direction"
            printf '0\n' >"$nat/fs/sys/class/gpio/gpio42/value"
            printf 'out\n' >"$nat/fs/sys/class/gpio/gpio45/direction"
            printf '0\n' >"$nat/fs/sys/class/gpio/gpio45/value"
            printf 'out\n' >"$nat/fs/sys/class/gpio/gpio46/direction"
            printf '1\n' >"$nat/fs/sys/class/gpio/gpio46/value" ;;
    esac
}
native_run() {  # LABEL PROGRAM ARGS...: one run, its output and files in $work/LABEL.*
    local label=$1 rc=0
    shift
    (cd "$nat/fs" && "${gpio_via[@]}" "$@" >"$work/$label.out" 2>"$work/$label.err" </dev/null) || rc=$?
    echo "$rc" >"$work/$label.rc"
    (cd "$nat/fs" && find . -type f | LC_ALL=C sort | while read -r f; do
        printf '%s %s\n' "$f" "$(od -An -c "$f" | tr -s ' \n' ' ')"; done) >"$work/$label.rec"
}

# gridwatch needs hiddev: it runs on the simulated appliance, whose
# intercepted calls are left out of its count and its floor's alike. Every
# scenario is checked there too.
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
    local label=$1 rc=0
    shift
    (cd "$work" && SIM_ROOT=$sim LD_PRELOAD=$simlib "$@" >"$work/$label.out" 2>"$work/$label.err" </dev/null) || rc=$?
    echo "$rc" >"$work/$label.rc"
    {
        grep -E '^(write |ups )' "$sim/trace" || true
        (cd "$sim/fs" && find . -path ./dev -prune -o -type f -print | sort | while read -r f; do
            printf '%s %s\n' "$f" "$(head -c 16 "$f" | od -An -c | tr -s ' ')"; done)
    } >"$work/$label.rec"
}

if [[ " ${archs[*]} " == *" amd64 "* ]]; then
    log "floor checks on the simulated appliance (amd64)"
    for s in "${scenarios[@]}"; do
        read -r -a a <<<"${args_of[$s]}"
        sim_prepare "$s"; sim_run tool "$(tool_bin amd64 "${tool_of[$s]}")" "${a[@]}"
        sim_prepare "$s"; sim_run floor "$work/amd64/simfloor/floor_$s" "${a[@]}"
        compare "the simulated appliance" "$s.amd64"
        if [ "$s" = gridwatch ]; then
            log "instructions of $s on the simulated appliance (callgrind)"
            for who in tool floor; do
                if [ $who = tool ]; then prog=$(tool_bin amd64 gridwatch); else prog=$work/amd64/simfloor/floor_$s; fi
                sim_prepare "$s"
                cg_via=("SIM_ROOT=$sim" "LD_PRELOAD=$simlib")
                count_instructions "$s.amd64.$who.instr" "$(cat "$work/$who.rc")" "$work" "$prog" "${a[@]}"
            done
            fig[$s.amd64.where]=sim
        fi
    done
    log "instructions of the fan tools, native (callgrind)"
    cg_via=("${gpio_via[@]}")
    for s in "${scenarios[@]}"; do
        [ "$s" != gridwatch ] || continue
        read -r -a a <<<"${args_of[$s]}"
        native_copy "$(tool_bin amd64 "${tool_of[$s]}")" "$nat/tool_$s"
        native_copy "$work/amd64/bench/floor_$s" "$nat/floor_$s"
        native_prepare "$s"; native_run tool "$nat/tool_$s" "${a[@]}"
        native_prepare "$s"; native_run floor "$nat/floor_$s" "${a[@]}"
        compare "the native file tree" "$s.amd64"
        for who in tool floor; do
            native_prepare "$s"
            count_instructions "$s.amd64.$who.instr" "$(cat "$work/$who.rc")" "$nat/fs" "$nat/${who}_$s" "${a[@]}"
        done
        fig[$s.amd64.where]=native
    done
fi

# ---- the real kernel --------------------------------------------------------

field() { sed -n "s/.*$1=\\([0-9-]*\\).*/\\1/p" <<<"$2"; }  # NAME LINE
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
        declare -A checked=() counted=() timed=()
        while read -r _ kind s who rest; do
            case $kind in
                STATUS) checked[$s.$who]=$rest ;;
                COUNT)
                    counted[$s.$who]=$rest
                    fig[$s.$arch.$who.sys]=$(field syscalls "$rest")
                    fig[$s.$arch.$who.rss]=$(field hwm_kb "$rest") ;;
                TIME)
                    timed[$s.$who]=$rest
                    fig[$s.$arch.$who.wall]=$(field median_us "$rest") ;;
                CALLS) fig[$s.$arch.$who.calls]=$rest ;;
            esac
        done < <(grep '^BENCH ' "$work/vm-$arch.log")
        # Each measured run ends as its checked run did, or its figures fail.
        for s in "${scenarios[@]}"; do
            for who in tool floor; do
                k=$s.$arch.$who want=${checked[$s.$who]:-}
                if [ -z "$want" ]; then
                    failed "$k.sys" "no checked run in the VM"
                    continue
                fi
                got=$(field status "${counted[$s.$who]:-}")
                if [ -z "$(field syscalls "${counted[$s.$who]:-}")" ]; then
                    failed "$k.sys" "no count (${counted[$s.$who]:-no COUNT line})"
                elif [ "$got" != "$want" ]; then
                    failed "$k.sys" "counted run exited ${got:-?}, its checked run $want (${counted[$s.$who]})"
                fi
                got=$(field status "${timed[$s.$who]:-}")
                if [ "$got" != "$want" ] || [ "$(field differing "${timed[$s.$who]:-}")" != 0 ]; then
                    failed "$k.wall" "timed runs did not all exit $want (${timed[$s.$who]:-no time})"
                fi
            done
        done
        unset checked counted timed
        while read -r _ s rest; do
            failed "${s%:}.$arch.check" "floor check in the VM: $rest"
        done < <(grep '^FAIL floor check ' "$work/vm-$arch.log" | sed 's/^FAIL floor check //; s/^/x /')
        if grep '^FAIL ' "$work/vm-$arch.log" | grep -vq '^FAIL floor check '; then
            grep -A8 '^FAIL ' "$work/vm-$arch.log" >&2
            failed "vm.$arch.check" "the VM reported a failure"
        fi
    done
fi

# Every figure measured by design must be there: a missing one fails too.
for arch in "${archs[@]}"; do
    for s in "${scenarios[@]}"; do
        for who in tool floor; do
            for f in instr sys rss wall; do
                k=$s.$arch.$who.$f
                # Peak RSS comes from the counted run: its failure is told once.
                [ "$f" != rss ] || [ -z "${bad[$s.$arch.$who.sys]:-}" ] || continue
                if by_design "$f" "$arch" && [ -z "${bad[$k]:-}" ] && ! [[ "${fig[$k]:-}" =~ ^[0-9]+$ ]]; then
                    failed "$k" "missing (${fig[$k]:-nothing})"
                fi
            done
        done
    done
done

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
# Whether a figure of scenario KEY (SCENARIO.ARCH) failed, its check included.
figure_failed() {  # KEY FIGURE
    [ -n "${bad[$1.tool.$2]:-}${bad[$1.floor.$2]:-}${bad[$1.check]:-}${bad[vm.${1#*.}.check]:-}" ]
}
# "tool / floor", with "?" for a failed side; "-" when not measured by design.
pair() {  # KEY FIGURE
    local arch=${1#*.} t f
    by_design "$2" "$arch" || { echo -; return; }
    t=$(val "$1.tool.$2") f=$(val "$1.floor.$2")
    echo "${t:-?} / ${f:-?}"
}
# The ratio and the verdict against HUNDREDTHS: "- -" when not measured by
# design, "FAILED FAILED" when the measurement or its check failed.
judged() {  # KEY FIGURE HUNDREDTHS
    local arch=${1#*.} t f
    by_design "$2" "$arch" || { echo "- -"; return; }
    if figure_failed "$1" "$2"; then echo "FAILED FAILED"; return; fi
    t=$(val "$1.tool.$2") f=$(val "$1.floor.$2")
    echo "$(ratio "$t" "$f") $(within "$t" "$f" "$3" && echo ok || echo MISSED)"
}
ms() { if [ -n "$1" ]; then awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; fi; }
wall() {  # KEY
    local arch=${1#*.} t f
    by_design wall "$arch" || { echo -; return; }
    t=$(ms "$(val "$1.tool.wall")") f=$(ms "$(val "$1.floor.wall")")
    echo "${t:-?} / ${f:-?}$(figure_failed "$1" wall && echo ' FAILED')"
}
for arch in "${archs[@]}"; do
    echo "## $arch: tool / floor"
    echo
    printf '| %-14s | %-11s | %6s | %-6s | %-17s | %-6s | %6s | %-6s | %-13s | %-15s |\n' scenario "syscalls" ratio target \
        instructions where ratio target "peak RSS (kB)" "wall (ms)"
    printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ---------------- ------------- -------- -------- ------------------- \
        -------- -------- -------- --------------- -----------------
    for s in "${scenarios[@]}"; do
        k=$s.$arch
        read -r rs vs <<<"$(judged "$k" sys 110)"
        read -r ri vi <<<"$(judged "$k" instr 125)"
        printf '| %-14s | %-11s | %6s | %-6s | %-17s | %-6s | %6s | %-6s | %-13s | %-15s |\n' "$s" "$(pair "$k" sys)" "$rs" \
            "$vs" "$(pair "$k" instr)" "$(val "$k.where")" "$ri" "$vi" "$(pair "$k" rss)" "$(wall "$k")"
    done
    echo
    if [ -n "$vm" ]; then
        echo "System calls the tool makes beyond its floor ($arch):"
        echo
        for s in "${scenarios[@]}"; do
            if figure_failed "$s.$arch" sys; then echo "- $s: FAILED"; else echo "- $s: $(excess "$arch" "$s")"; fi
        done
        echo
    fi
done
echo "System calls: real kernel (Linux 6.1 in the rig's VM), exec to exit. Instructions:"
echo "callgrind, the dynamic loader and libc included, PATH alone in the environment;"
echo "\"native\": on a plain file tree, with path-rewritten copies, everything counted;"
echo "\"sim\": on the simulated appliance (gridwatch needs hiddev), a lower bound: the"
echo "calls that it intercepts are left out of both counts. Wall time: median in the VM"
echo "under TCG, gridwatch's two 1 s reply waits included. \"-\": not measured by design."
if [ "$failures" != 0 ]; then
    echo
    echo "FAILED: $failures measurement(s) or check(s) failed; their figures are not given:"
    for k in "${!bad[@]}"; do echo "- $k: ${bad[$k]}"; done | LC_ALL=C sort
fi
echo
for arch in "${archs[@]}"; do
    for s in "${scenarios[@]}"; do
        k=$s.$arch
        read -r rs _ <<<"$(judged "$k" sys 110)"
        read -r ri _ <<<"$(judged "$k" instr 125)"
        echo "floor $s $arch syscalls $rs instructions $ri"
    done
done
[ "$failures" = 0 ]
