#!/usr/bin/env bash
# Runs the release programs, unmodified, on a real Linux kernel in a VM
# (software emulation) and checks that the simulated appliance gives the
# same bytes and exit statuses for every scenario both can express.
#
#   run_vm.sh --work DIR --gridwatch BIN --ventctl BIN --ventstat BIN \
#             --helper BIN --stopwatch BIN --noop BIN --sim LIB \
#             [--arch amd64|armhf|arm64] [--userland armhf|arm64] \
#             [--kernel 5.10|6.1|6.12] [--sysroot DIR] [--emulator "CMD ARGS"] \
#             [--deadline SECONDS] [--reuse-vm-results] [--bench DIR]
#             [--soak SECONDS [--seed N] --soak-helper BIN]
#             [--differential SEQUENCES [--diff-ops N] [--seed N] --diff-helper BIN]
#
# --arch picks the kernel (Debian's stock image of that architecture) and the
# emulated machine, --kernel its line (default 6.1, Debian 12's own); the programs, helpers and busybox are of --userland's
# architecture (default: the kernel's), so an arm64 kernel can run a 32-bit
# armhf userland.  Programs built for another architecture than the host's
# take their loader and libraries from --sysroot, and run on the simulated
# appliance under --emulator (user-mode emulation).
#
# --reuse-vm-results skips the VM and compares the simulation with the
# results that the last run left in DIR (for work on the simulation).
#
# --bench runs DIR/bench.sh in the guest in place of the scenarios, with
# DIR's other files beside it under /bench (bench/run.sh uses it); the run
# prints the guest's lines and leaves its results channel in
# WORK/results.log, with no comparison on the simulated appliance.
#
# --soak runs the seeded soak (guest/soak.c) in the guest for SECONDS of guest
# time in place of the scenarios and exits with its verdict; --differential
# runs seeded sequences of kernel operations (guest/diffops.c) in the guest
# and on the simulated appliance and fails on any difference.  Both keep
# their records under DIR/soak or DIR/differential (see README.md).
#
# DIR keeps the downloaded kernel between runs, so only the first run needs
# the package archive.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DEADLINE=480
WORK= GRIDWATCH= VENTCTL= VENTSTAT= HELPER= STOPWATCH= NOOP= SIMLIB= REUSE=
ARCH=amd64 USERLAND= SYSROOT= EMULATOR= BENCH=
SOAK= SEED= SOAKBIN= DIFF= DIFFBIN= DIFF_OPS=40
LINE=6.1
while [ $# -gt 0 ]; do
    case $1 in
        --reuse-vm-results) REUSE=1; shift; continue ;;
        --work) WORK=$2 ;;
        --gridwatch) GRIDWATCH=$2 ;;
        --ventctl) VENTCTL=$2 ;;
        --ventstat) VENTSTAT=$2 ;;
        --helper) HELPER=$2 ;;
        --stopwatch) STOPWATCH=$2 ;;
        --noop) NOOP=$2 ;;
        --sim) SIMLIB=$2 ;;
        --arch) ARCH=$2 ;;
        --kernel) LINE=$2 ;;
        --userland) USERLAND=$2 ;;
        --sysroot) SYSROOT=$2 ;;
        --emulator) EMULATOR=$2 ;;
        --deadline) DEADLINE=$2 ;;
        --bench) BENCH=$2 ;;
        --soak) SOAK=$2 ;;
        --seed) SEED=$2 ;;
        --soak-helper) SOAKBIN=$2 ;;
        --differential) DIFF=$2 ;;
        --diff-ops) DIFF_OPS=$2 ;;
        --diff-helper) DIFFBIN=$2 ;;
        *) echo "run_vm.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
for v in WORK GRIDWATCH VENTCTL VENTSTAT HELPER STOPWATCH NOOP SIMLIB; do
    if [ -z "${!v}" ]; then echo "run_vm.sh: --${v,,} missing" >&2; exit 2; fi
done
for f in "$GRIDWATCH" "$VENTCTL" "$VENTSTAT" "$HELPER" "$STOPWATCH" "$NOOP" "$SIMLIB"; do
    [ -e "$f" ] || { echo "run_vm.sh: $f not built" >&2; exit 2; }
done
USERLAND=${USERLAND:-$ARCH}
HOST_ARCH=$(dpkg --print-architecture)
# Words of the user-mode emulator that runs target programs on the host
# (empty for native programs).
read -r -a EMU <<<"$EMULATOR"

# ---- what differs between architectures ------------------------------------
#
# KERNEL_META   the package that depends on the current stock kernel
# MAKE_ARCH, CROSS_PREFIX   the module build's ARCH and CROSS_COMPILE
# QEMU          the emulated machine
# CONSOLE       the kernel's console device
# RESULTS       how results leave the guest: a second 16550 port (ttyS1)
#               or, on boards with a single UART, a virtio-serial port
case $ARCH in
    amd64)
        KERNEL_META=linux-image-amd64 MAKE_ARCH= CROSS_PREFIX=
        QEMU=(qemu-system-x86_64 -machine q35,accel=tcg -cpu max)
        CONSOLE=ttyS0 RESULTS=serial ;;
    armhf)
        KERNEL_META=linux-image-armmp:armhf MAKE_ARCH=arm CROSS_PREFIX=arm-linux-gnueabihf-
        QEMU=(qemu-system-arm -machine virt -cpu cortex-a15)
        CONSOLE=ttyAMA0 RESULTS=virtio ;;
    arm64)
        # A core that also runs 32-bit programs, for the armhf userland.
        KERNEL_META=linux-image-arm64:arm64 MAKE_ARCH=arm64 CROSS_PREFIX=aarch64-linux-gnu-
        QEMU=(qemu-system-aarch64 -machine virt -cpu cortex-a57)
        CONSOLE=ttyAMA0 RESULTS=virtio ;;
    *) echo "run_vm.sh: unknown architecture $ARCH" >&2; exit 2 ;;
esac

# ---- what differs between kernel lines ---------------------------------------
#
# SUITE   the Debian suite whose kernel meta-package (KERNEL_META) is booted;
#         empty: the host's own apt sources (Debian 12).  Another suite comes
#         from the same mirror through an apt configuration of the rig's own.
# Debian 13's own kernels are not used: their kbuild programs, which run on
# the host, need a newer C library than Debian 12's.
case $LINE in
    5.10) SUITE=bullseye ;;
    6.1) SUITE= ;;
    6.12) SUITE=bookworm-backports ;;
    *) echo "run_vm.sh: unknown kernel line $LINE" >&2; exit 2 ;;
esac

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
# A soak keeps its own module build, initramfs and records beside the
# cached kernel, so that it may follow the scenarios' run in one work
# directory without undoing it.
RUNDIR=$WORK
if [ -n "$SOAK" ]; then
    [ -n "$SOAKBIN" ] && [ -e "$SOAKBIN" ] || { echo "run_vm.sh: --soak needs --soak-helper" >&2; exit 2; }
    case $SOAK in '' | *[!0-9]*) echo "run_vm.sh: --soak SECONDS" >&2; exit 2 ;; esac
    if [ -z "$SEED" ]; then SEED=$(od -An -tu4 -N4 /dev/urandom | tr -d ' '); fi
    echo "soak seed $SEED"
    RUNDIR=$WORK/soak
    mkdir -p "$RUNDIR"
    # Both phases, then each phase's drain of at most 150 s, and the boot.
    DEADLINE=$((SOAK + 300 + DEADLINE))
fi
# The differential: DIFF sequences of DIFF_OPS operations each.
if [ -n "$DIFF" ]; then
    [ -n "$DIFFBIN" ] && [ -e "$DIFFBIN" ] || { echo "run_vm.sh: --differential needs --diff-helper" >&2; exit 2; }
    DIFF_SEQS=$DIFF
    DIFFBIN=$(realpath "$DIFFBIN")
    case "$DIFF_SEQS$DIFF_OPS" in '' | *[!0-9]*) echo "run_vm.sh: --differential SEQUENCES [--diff-ops OPERATIONS]" >&2; exit 2 ;; esac
    SEED=${SEED:-1}
    echo "differential seed $SEED"
    RUNDIR=$WORK/differential
    mkdir -p "$RUNDIR"
fi
# The differential's UPS: answers Q1, silent otherwise.
DIFF_UPS='on Q1\r=(230.0 230.0 230.0 020 50.0 2.25 25.0 00001001\r'
KDIR=$WORK/cache/kernel
START=$(date +%s)
log() { echo "vmtest [$(($(date +%s) - START))s]: $*"; }

# ---- kernel: Debian's stock image, unpacked, never installed ---------------

# Packages of a foreign architecture, and those of another suite than the
# host's, come through package lists of the rig's own (under the cache), so
# the host's apt configuration stays as it is.  An update drops the lists of
# the architectures it was not asked for: each work directory asks for its
# own architectures alone.
#
# apt_config SUITE: apt's options for SUITE (empty: the host's own release,
# whose sources the host's apt has).
apt_config() {
    APT_SUITE=$1 APT_STATE='' APT_OPTS=()
    if [ -n "$APT_SUITE" ] || [ "$ARCH" != "$HOST_ARCH" ] || [ "$USERLAND" != "$HOST_ARCH" ]; then
        APT_STATE=$WORK/cache/apt${APT_SUITE:+-$APT_SUITE}
        APT_OPTS=(-o "Dir::State::Lists=$APT_STATE/lists" -o "Dir::Cache=$APT_STATE/cache"
            -o "APT::Architectures::=$ARCH" -o "APT::Architectures::=$USERLAND" -o Debug::NoLocking=1)
    fi
    if [ -n "$APT_SUITE" ]; then
        APT_OPTS+=(-o "Dir::Etc::SourceList=$APT_STATE/sources.list" -o "Dir::Etc::SourceParts=$APT_STATE/empty"
            -o "Dir::Etc::Preferences=$APT_STATE/empty/preferences" -o "Dir::Etc::PreferencesParts=$APT_STATE/empty")
    fi
}
apt_config "$SUITE"

# mirror_uri: the URI of the Debian mirror that the host's apt takes its own
# release from, whatever the form of its sources.
mirror_uri() {
    local codename uri
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # shellcheck disable=SC2016  # apt's own placeholders
    uri=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' |
        awk -v c="$codename" '$1 == c { print $2; exit }')
    [ -n "$uri" ] || { log "no Debian mirror for $codename in the host's apt sources" >&2; return 1; }
    echo "$uri"
}

# The rig's own sources: APT_SUITE on the host's mirror.
write_sources() {
    local uri archs keys=/usr/share/keyrings/debian-archive-keyring.gpg
    uri=$(mirror_uri) || return 1
    archs=$(printf '%s\n' "$HOST_ARCH" "$ARCH" "$USERLAND" | sort -u | paste -sd,)
    mkdir -p "$APT_STATE/empty"
    # Without the keyring apt falls back on its trusted keys.
    [ -e "$keys" ] && archs="$archs signed-by=$keys"
    echo "deb [arch=$archs] $uri $APT_SUITE main" >"$APT_STATE/sources.list"
}
apt_get() { apt-get "${APT_OPTS[@]}" "$@"; }
apt_cache() { apt-cache "${APT_OPTS[@]}" "$@"; }
apt_update() {
    [ -z "${APT_STATE:-}" ] || mkdir -p "$APT_STATE/lists/partial" "$APT_STATE/cache/archives/partial"
    if [ -n "$APT_SUITE" ]; then write_sources || return 1; fi
    apt_get update -qq
}
apt_lists_ready() { apt_cache show "$KERNEL_META" >/dev/null 2>&1; }

# download_packages DIR PACKAGE...: fetches the .deb files into DIR.
download_packages() {
    local dir=$1
    shift
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt_get download -qq -o APT::Sandbox::User=root "$@") >&2
}

download_kernel_packages() {
    local img kver hdr extra
    img=$(apt_cache depends "$KERNEL_META" |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    [ -n "$img" ] || return 1
    img=${img%%:*}
    kver=${img#linux-image-}
    hdr=linux-headers-$kver
    # The build tools (kbuild) run on the host: the host's architecture.
    extra=$(apt_cache depends "$hdr:$ARCH" |
        awk '$1 == "Depends:" && $2 ~ /^<?linux-headers-.*-common/ { gsub(/[<>]/, "", $2); sub(/:.*/, "", $2); print $2 }
             $1 == "Depends:" && $2 ~ /^linux-kbuild-/ { sub(/:.*/, "", $2); print $2 ":'"$HOST_ARCH"'" }')
    download_packages "$KDIR/debs" "$img:$ARCH" "$hdr:$ARCH" $extra || return 1
    echo "$kver"
}

# Boot image: the uncompressed vmlinux (PVH entry) on amd64, cut out of
# vmlinuz, so there is no firmware and no decompression under emulation;
# the ARM boards boot vmlinuz as it is.  The boot header says where the
# payload lies; 5.10 and 6.1 compress it with xz, 6.12 with zstd.
unpack_boot_image() {
    local vmlinuz=$KDIR/root/boot/vmlinuz-$KVER setup offset length magic unpack
    if [ "$ARCH" != amd64 ]; then
        cp "$vmlinuz" "$KDIR/vmlinux"
        return
    fi
    setup=$(od -An -tu1 -j $((0x1f1)) -N1 "$vmlinuz" | tr -d ' ')
    offset=$(od -An -tu4 -j $((0x248)) -N4 "$vmlinuz" | tr -d ' ')
    length=$(od -An -tu4 -j $((0x24c)) -N4 "$vmlinuz" | tr -d ' ')
    offset=$(((setup + 1) * 512 + offset))
    magic=$(od -An -tx1 -j "$offset" -N4 "$vmlinuz" | tr -d ' ')
    case $magic in
        fd377a58) unpack=(xz -dc) ;;
        28b52ffd) unpack=(zstd -dcq) ;;
        *) log "vmlinuz payload of unknown compression (magic $magic)"; exit 1 ;;
    esac
    # Decompressors complain about the length the kernel appends: the
    # ELF check below is what counts.
    dd if="$vmlinuz" bs=64K iflag=skip_bytes,count_bytes skip="$offset" count="$length" status=none |
        "${unpack[@]}" >"$KDIR/vmlinux" 2>/dev/null || true
    [ "$(head -c 4 "$KDIR/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] ||
        { log "could not unpack vmlinux"; exit 1; }
}

prepare_kernel() {
    if [ -f "$KDIR/ready" ]; then
        KVER=$(cat "$KDIR/ready")
        log "kernel $KVER from the cache"
        return
    fi
    rm -rf "$KDIR" && mkdir -p "$KDIR"
    apt_lists_ready || apt_update
    if ! KVER=$(download_kernel_packages); then
        # The lists may name a version the archive no longer carries.
        apt_update
        KVER=$(download_kernel_packages)
    fi
    log "unpacking kernel $KVER"
    for d in "$KDIR"/debs/*.deb; do dpkg-deb -x "$d" "$KDIR/root"; done
    # The headers refer to their common half by its installed location.
    sed -i "s#^include /usr/src/#include $KDIR/root/usr/src/#" \
        "$KDIR/root/usr/src/linux-headers-$KVER/Makefile"
    unpack_boot_image
    # 6.12's image puts the modules under /usr (merged /usr), its headers
    # their build link under /lib: one tree for depmod.
    if [ -d "$KDIR/root/usr/lib/modules/$KVER" ]; then
        cp -a "$KDIR/root/lib/modules/." "$KDIR/root/usr/lib/modules/" 2>/dev/null || true
        rm -rf "$KDIR/root/lib/modules"
        mkdir -p "$KDIR/root/lib" && ln -s ../usr/lib/modules "$KDIR/root/lib/modules"
    fi
    local opt
    for opt in GPIO_SYSFS USB_HIDDEV; do
        grep -q "^CONFIG_$opt=y" "$KDIR/root/boot/config-$KVER" ||
            { log "kernel $KVER has no CONFIG_$opt"; exit 1; }
    done
    busybox depmod -b "$KDIR/root" "$KVER"
    rm -rf "$KDIR/debs"
    echo "$KVER" >"$KDIR/ready"
}

# 32-bit programs on a 64-bit kernel need its compatibility layer.
compat_missing() {
    [ "$ARCH" = arm64 ] && [ "$USERLAND" = armhf ] &&
        ! grep -q '^CONFIG_COMPAT=y' "$KDIR/root/boot/config-$KVER"
}

# BUSYBOX: the host's busybox for a host userland, else Debian's static
# busybox of the userland's architecture, kept in the cache.
prepare_busybox() {
    BUSYBOX=/bin/busybox
    [ "$USERLAND" != "$HOST_ARCH" ] || return 0
    BUSYBOX=$WORK/cache/busybox-$USERLAND/bin/busybox
    [ -x "$BUSYBOX" ] && return 0
    # The userland is the host release's on every kernel line (bullseye's
    # busybox has no base64, which the results channel needs).
    apt_config ""
    apt_lists_ready || apt_update
    download_packages "$WORK/cache/busybox-debs" "busybox-static:$USERLAND" ||
        { apt_update && download_packages "$WORK/cache/busybox-debs" "busybox-static:$USERLAND"; }
    rm -rf "$WORK/cache/busybox-$USERLAND"
    dpkg-deb -x "$WORK"/cache/busybox-debs/busybox-static_*.deb "$WORK/cache/busybox-$USERLAND"
    rm -rf "$WORK/cache/busybox-debs"
    apt_config "$SUITE"
}

# ---- the board stand-in module -------------------------------------------

build_module() {
    # A kernel that carries BTF for its modules (6.12) has the module's
    # BTF made by pahole (Debian's dwarves).
    if grep -q '^CONFIG_DEBUG_INFO_BTF_MODULES=y' "$KDIR/root/boot/config-$KVER" && ! command -v pahole >/dev/null; then
        log "kernel $KVER builds modules with BTF: install dwarves (pahole)"
        exit 1
    fi
    rm -rf "$RUNDIR/kmod" && cp -r "$HERE/kmod" "$RUNDIR/kmod"
    local cross=()
    [ -z "$MAKE_ARCH" ] || cross=(ARCH="$MAKE_ARCH" CROSS_COMPILE="$CROSS_PREFIX")
    make -s -C "$KDIR/root/usr/src/linux-headers-$KVER" M="$RUNDIR/kmod" "${cross[@]}" \
        CC="${CROSS_PREFIX}gcc-12" modules >"$RUNDIR/kmod.log" 2>&1 || { cat "$RUNDIR/kmod.log"; log "module build failed"; exit 1; }
}

# ---- initramfs -------------------------------------------------------------

# program_libraries BIN...: the loader and the libraries that the programs
# need, transitively: ldd for host programs; readelf and the sysroot for
# programs of another architecture, which ldd cannot load.
program_libraries() {
    if [ -z "$SYSROOT" ]; then
        ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && NF >= 2 { print $1 }' | sort -u
        return
    fi
    local todo=("$@") seen=" " f name path
    while [ ${#todo[@]} -gt 0 ]; do
        f=${todo[0]}
        todo=("${todo[@]:1}")
        for name in $(readelf -lW "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p') \
            $(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            path=
            for d in "$SYSROOT/lib" "$SYSROOT/lib64" "$SYSROOT/usr/lib"; do
                [ -e "$d/${name##*/}" ] && { path=$d/${name##*/}; break; }
            done
            [ -n "$path" ] || { echo "run_vm.sh: $name (for $f) not in $SYSROOT" >&2; return 1; }
            case $seen in *" $name "*) continue ;; esac
            seen="$seen$name "
            echo "$name $path"
            todo+=("$path")
        done
    done
}

# install_libraries DIR BIN...: puts the programs' loader and libraries into
# the initramfs at DIR where the loader looks for them.
install_libraries() {
    local ir=$1 lib name path
    shift
    if [ -z "$SYSROOT" ]; then
        for lib in $(program_libraries "$@"); do cp --parents -L "$lib" "$ir/"; done
        return
    fi
    program_libraries "$@" >"$RUNDIR/libs.txt"
    while read -r name path; do
        case $name in
            /*) mkdir -p "$ir${name%/*}" && cp -L "$path" "$ir$name" ;;
            *) mkdir -p "$ir/lib" && cp -L "$path" "$ir/lib/$name" ;;
        esac
    done <"$RUNDIR/libs.txt"
}

build_initramfs() {
    local ir=$RUNDIR/initramfs m
    rm -rf "$ir" && mkdir -p "$ir"/{bin,proc,sys,dev,tmp,var,console}
    cp "$BUSYBOX" "$ir/bin/busybox"
    cp "$HERE/guest/init" "$ir/init" && chmod 755 "$ir/init"
    cp "$HERE/guest/timing.sh" "$ir/timing.sh"
    # The guest's architecture-specific settings.
    if [ "$RESULTS" = virtio ]; then
        printf 'OUT=/dev/vport0p1\nEARLY_MODULES="virtio_mmio virtio_console"\n'
    else
        printf 'OUT=/dev/ttyS1\nEARLY_MODULES=\n'
    fi >"$ir/vmtest.conf"
    cp "$HERE/scenarios.sh" "$ir/scenarios.sh"
    cp "$HERE"/console/* "$ir/console/" 2>/dev/null || true
    [ -z "$BENCH" ] || cp -r "$BENCH" "$ir/bench"
    if [ -n "$SOAK" ]; then
        cp "$SOAKBIN" "$ir/bin/soak"
        printf 'SOAK_SECONDS=%s\nSOAK_SEED=%s\nSOAK_ARCH=%s\n' "$SOAK" "$SEED" "$USERLAND" >"$ir/soak.conf"
    fi
    if [ -n "$DIFF" ]; then
        cp "$DIFFBIN" "$ir/bin/diffops"
        printf 'DIFF_SEED=%s\nDIFF_SEQS=%s\nDIFF_OPS=%s\nDIFF_UPS=%s\n' "$SEED" "$DIFF_SEQS" "$DIFF_OPS" "'$DIFF_UPS'" >"$ir/diff.conf"
    fi
    cp "$GRIDWATCH" "$ir/bin/gridwatch"
    ln -s gridwatch "$ir/bin/gridwatch-console"
    cp "$VENTCTL" "$ir/bin/ventctl"
    cp "$VENTSTAT" "$ir/bin/ventstat"
    cp "$HELPER" "$ir/bin/vmhelper"
    cp "$STOPWATCH" "$ir/bin/stopwatch"
    cp "$NOOP" "$ir/bin/noop"
    cp "$RUNDIR/kmod/vmboard.ko" "$ir/vmboard.ko"
    # The release programs are linked against the C library alone.
    install_libraries "$ir" "$GRIDWATCH" "$VENTCTL" "$VENTSTAT" "$NOOP" ${DIFF:+"$DIFFBIN"}
    # The wanted modules and everything they need, as depmod lists them.
    local mdir=$KDIR/root/lib/modules/$KVER
    mkdir -p "$ir/lib/modules/$KVER"
    cp "$mdir/modules.dep" "$mdir/modules.builtin" "$mdir/modules.order" "$ir/lib/modules/$KVER/"
    local early=
    [ "$RESULTS" != virtio ] || early="virtio_mmio virtio_console"
    # Compressed modules (6.12's .ko.xz) go in decompressed: the guest's
    # busybox then needs no decompressor of its own.
    for m in $early configfs libcomposite usb_f_hid usbhid hid-generic dummy_hcd; do
        awk -v m="/$m.ko" 'index($0, m ":") || index($0, m ".xz:") { sub(":", ""); print }' "$mdir/modules.dep"
    done | tr ' ' '\n' | sort -u | while read -r m; do
        [ -n "$m" ] || continue
        mkdir -p "$ir/lib/modules/$KVER/${m%/*}"
        case $m in
            *.ko.xz) xz -dc "$mdir/$m" >"$ir/lib/modules/$KVER/${m%.xz}" ;;
            *) cp "$mdir/$m" "$ir/lib/modules/$KVER/$m" ;;
        esac
    done
    sed -i 's/\.ko\.xz\b/.ko/g' "$ir/lib/modules/$KVER/modules.dep"
    (cd "$ir" && find . | cpio -o -H newc --quiet) | gzip -1 >"$RUNDIR/initramfs.cpio.gz"
}

# ---- the VM ------------------------------------------------------------------

boot_vm() {
    rm -f "$RUNDIR/console.log" "$RUNDIR/results.log"
    local rc=0 results=()
    if [ "$RESULTS" = virtio ]; then
        results=(-device virtio-serial-device -chardev "file,id=results,path=$RUNDIR/results.log"
            -device virtserialport,chardev=results,name=results,nr=1)
    else
        results=(-serial "file:$RUNDIR/results.log")
    fi
    timeout -k 10 "$DEADLINE" "${QEMU[@]}" \
        -nodefaults -no-user-config -smp 1 -m 512 \
        -display none -no-reboot \
        -kernel "$KDIR/vmlinux" -initrd "$RUNDIR/initramfs.cpio.gz" \
        -append "console=$CONSOLE quiet loglevel=1 panic=-1" \
        -serial "file:$RUNDIR/console.log" "${results[@]}" || rc=$?
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        log "the VM did not power off within ${DEADLINE}s"
    fi
    return 0
}

# ---- guest results -------------------------------------------------------------

GUEST=$WORK/guest
parse_results() {
    rm -rf "$GUEST" && mkdir -p "$GUEST"
    tr -d '\r' <"$RUNDIR/results.log" | awk -v dir="$GUEST" '
        /^@@BEGIN / { name = $2; part = ""; system("mkdir -p " dir "/" name); next }
        /^@@RC / { print $2 > (dir "/" name "/rc"); close(dir "/" name "/rc"); next }
        /^@@OUT$/ { part = "out"; printf "" > (dir "/" name "/out.b64"); next }
        /^@@ERR$/ { part = "err"; printf "" > (dir "/" name "/err.b64"); next }
        /^@@END$/ { close(dir "/" name "/out.b64"); close(dir "/" name "/err.b64"); part = ""; next }
        part != "" { print >> (dir "/" name "/" part ".b64") }'
    local d
    for d in "$GUEST"/*/; do
        [ -d "$d" ] || continue
        base64 -d <"$d/out.b64" >"$d/out"
        base64 -d <"$d/err.b64" >"$d/err"
    done
}

# ---- the same scenarios on the simulated appliance -----------------------------

SIM=$WORK/sim
AGREE_PASSED=0
AGREE_FAILED=0
NORMALISE=

agree_fail() { AGREE_FAILED=$((AGREE_FAILED + 1)); echo "DIFFER $1: $2"; }
agree_pass() { AGREE_PASSED=$((AGREE_PASSED + 1)); }

sim_setup() {
    rm -rf "$SIM" && mkdir -p "$SIM"/fs/dev/usb "$SIM"/fs/var/lock "$SIM"/fs/run "$SIM"/fs/sys/class/gpio \
        "$SIM"/fs/proc/sysboard "$SIM"/gpio "$SIM"/work "$SIM"/bin
    : >"$SIM/fs/sys/class/gpio/export"
    printf 'vendor=0x0591\nout=10\nin=64\n' >"$SIM/fs/dev/usb/hiddev1"
    ln -s "$GRIDWATCH" "$SIM/bin/gridwatch"
    ln -s "$GRIDWATCH" "$SIM/bin/gridwatch-console"
    ln -s "$VENTCTL" "$SIM/bin/ventctl"
    ln -s "$VENTSTAT" "$SIM/bin/ventstat"
}

ups() {
    { printf 'vendor=0x0590\nout=10\nin=64\n'; printf '%s\n' "$@"; } >"$SIM/fs/dev/usb/hiddev0"
    UPS_TRACE_FROM=$(($(wc -l 2>/dev/null <"$SIM/trace" || echo 0) + 1))
}
small_ups() {
    if [ "$1" = plug ]; then
        printf 'vendor=0x0590\nout=8\nin=64\n' >"$SIM/fs/dev/usb/hiddev2"
    else
        rm -f "$SIM/fs/dev/usb/hiddev2"
    fi
}
board() { printf '%s\n' "$1" >"$SIM/fs/proc/sysboard/boardmodel"; }
fan_int() { printf '%s' "$1" >"$SIM/gpio/input42"; }
# Unexported lines keep their direction and level, as the kernel's chip does.
gpio_unexport() {
    if [ -d "$SIM/fs/sys/class/gpio/gpio$1" ]; then
        mkdir -p "$SIM/gpio/kept"
        rm -rf "$SIM/gpio/kept/gpio$1"
        mv "$SIM/fs/sys/class/gpio/gpio$1" "$SIM/gpio/kept/gpio$1"
    fi
}
gpio_clear() { for n in 42 45 46; do gpio_unexport "$n"; done; }
gpio_restart() { rm -rf "$SIM"/fs/sys/class/gpio/gpio{42,45,46} "$SIM/gpio/kept"; }
exported_as_input() {
    mkdir -p "$SIM/fs/sys/class/gpio/gpio$1"
    echo in >"$SIM/fs/sys/class/gpio/gpio$1/direction"
    printf '0\n' >"$SIM/fs/sys/class/gpio/gpio$1/value"
}
lockdir() {
    if [ "$1" = missing ]; then rm -rf "$SIM/fs/var/lock"; else mkdir -p "$SIM/fs/var/lock"; fi
}
lockfile_remove() { rm -f "$SIM/fs/var/lock/pwrd.lock"; }
lock_held_briefly() { echo "refuse 3" >"$SIM/lock"; NORMALISE=lockwait; }

SCRATCH=$SIM
start_run() { # base tool args...: the tool in the background on the simulation
    local base=$1 tool=$2
    shift 2
    (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$SIM/bin/$tool" "$@" \
        >"$base.out" 2>"$base.err" </dev/null) &
    LAST_PID=$!
}
fan_level() { tr -d '\n' <"$SIM/fs/sys/class/gpio/gpio$1/value" 2>/dev/null || true; }
verdict() { if [ -z "$2" ]; then agree_pass; else agree_fail "$1" "sim: $2"; fi; }

show_bytes() { { od -c "$1" | head -20; } || true; }

compare_with_guest() { # name rc outfile errfile
    local g=$GUEST/$1
    if [ ! -f "$g/rc" ]; then
        agree_fail "$1" "no result from the VM"
        return
    fi
    local why=
    [ "$(cat "$g/rc")" = "$2" ] || why="exit status: kernel $(cat "$g/rc"), sim $2;"
    cmp -s "$g/out" "$3" || why="$why stdout differs;"
    cmp -s "$g/err" "$4" || why="$why stderr differs;"
    if [ -z "$why" ]; then
        agree_pass
    else
        agree_fail "$1" "$why"
        { cmp "$g/out" "$3"; cmp "$g/err" "$4"; } 2>&1 | sed 's/^/  /' || true
        echo "  kernel stdout:"; show_bytes "$g/out"
        echo "  sim stdout:"; show_bytes "$3"
        echo "  kernel stderr:"; show_bytes "$g/err"
        echo "  sim stderr:"; show_bytes "$4"
    fi
}

scenario() {
    local name=$1 tool
    shift 5
    tool=$1
    shift
    local rc=0
    (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$SIM/bin/$tool" "$@" \
        >"$SIM/o" 2>"$SIM/e" </dev/null) || rc=$?
    if [ "$NORMALISE" = lockwait ]; then
        uniq "$SIM/e" >"$SIM/e1" && mv "$SIM/e1" "$SIM/e"
        rm -f "$SIM/lock"
        NORMALISE=
    fi
    compare_with_guest "$name" "$rc" "$SIM/o" "$SIM/e"
}

gridwatch_together() {
    local name=$1 count=$2 i rc=0 r pids=()
    for ((i = 1; i <= count; i++)); do
        (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$SIM/bin/gridwatch" /dev/usb/hiddev0 \
            >"$SIM/o$i" 2>"$SIM/e$i" </dev/null) &
        pids+=($!)
    done
    : >"$SIM/o"
    : >"$SIM/e"
    for ((i = 1; i <= count; i++)); do
        r=0
        wait "${pids[i - 1]}" || r=$?
        [ "$rc" != 0 ] || rc=$r
        cat "$SIM/o$i" >>"$SIM/o"
        grep -v '^gridwatch:LOCK WAIT$' "$SIM/e$i" >>"$SIM/e" || true
    done
    compare_with_guest "$name" "$rc" "$SIM/o" "$SIM/e"
}

mode_is() {
    local m
    m=$(stat -c %a "$SIM/fs$2" 2>/dev/null || true)
    if [ "$m" = "$3" ]; then agree_pass; else agree_fail "$1" "sim: mode of $2 is '$m', wanted $3"; fi
}

console() {
    local name=$1 rc=0
    rm -f "$SIM/work/CmdLogFile"
    (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$HELPER" ptyrun "$HERE/console/$2" \
        "${EMU[@]}" "$SIM/bin/gridwatch-console" >"$SIM/o" 2>"$SIM/e" </dev/null) || rc=$?
    sed -e '/^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]* [0-9]*$/d' \
        "$SIM/work/CmdLogFile" >"$SIM/log" 2>/dev/null || : >"$SIM/log"
    compare_with_guest "$name" "$rc" "$SIM/o" "$SIM/log"
}

ups_heard() { # the simulated UPS's commands since `ups`, from the trace
    local name=$1
    shift
    local heard want
    heard=$(tail -n "+${UPS_TRACE_FROM:-1}" "$SIM/trace" 2>/dev/null | sed -n 's/^ups "\(.*\)" -> .*$/\1/p' || true)
    want=$(if [ "$#" -gt 0 ]; then printf '%s\n' "$@"; fi)
    if [ "$heard" = "$want" ]; then agree_pass; else agree_fail "$name" "sim: the UPS heard: $heard"; fi
}

# The simulation side: kernel-only checks are left to the VM.
in_vm() { false; }
fan_record_reset() { FAN_RECORD_FROM=$(($(wc -l 2>/dev/null <"$SIM/trace" || echo 0) + 1)); }
# What the kernel's chip would have been asked for lines 45 and 46: the
# simulation's accepted writes since fan_record_reset, in the chip's words.
fan_record() {
    tail -n "+${FAN_RECORD_FROM:-1}" "$SIM/trace" 2>/dev/null | awk '
        $1 == "write" && $2 ~ /^\/sys\/class\/gpio\/gpio4[56]\/(direction|value)$/ &&
        $(NF - 1) == "=" && $NF ~ /^[0-9]+$/ {
            line = substr($2, 21, 2)
            word = $3
            gsub(/"/, "", word)
            sub(/\\n$/, "", word)
            if ($2 ~ /direction$/)
                w = word == "in" ? "i" line : word == "high" ? "o" line "=1" : "o" line "=0"
            else
                w = "s" line "=" (word ~ /^0+$/ ? 0 : 1)
            out = out (out == "" ? "" : " ") w
        }
        END { print out }' || true
}
fan_drive() { printf '%s\n' "$2" >"$SIM/fs/sys/class/gpio/gpio$1/value"; }

# No pipe blocks the simulation's run: it goes to its end, then the
# switches; its output is compared with the one of the VM's blocked run.
output_blocked() {
    local name=$1 run=$4 rc=0 req words
    shift 4
    read -r -a words <<<"$run"
    (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$SIM/bin/${words[0]}" "${words[@]:1}" \
        >"$SIM/o" 2>"$SIM/e" </dev/null) || rc=$?
    for req in "$@"; do
        read -r -a words <<<"$req"
        (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$SIM/bin/ventctl" "${words[@]}" \
            >/dev/null 2>&1 </dev/null) || agree_fail "$name" "sim: ventctl $req failed"
    done
    compare_with_guest "$name" "$rc" "$SIM/o" "$SIM/e"
}

# ---- main --------------------------------------------------------------------

if [ -z "$REUSE" ]; then
    prepare_kernel
    if compat_missing; then
        log "kernel $KVER has no CONFIG_COMPAT: $USERLAND programs cannot run on it; skipped"
        exit 77
    fi
    prepare_busybox
    build_module
    build_initramfs
    log "booting $ARCH kernel $KVER with a $USERLAND userland under emulation"
    boot_vm
    log "VM finished"
fi

if ! closing=$(tr -d '\r' <"$RUNDIR/results.log" 2>/dev/null | grep -E '^guest: [0-9]+ passed, [0-9]+ failed$' | tail -1); then
    echo "--- VM console (last lines)"
    tail -40 "$RUNDIR/console.log" 2>/dev/null || true
    echo "--- VM results"
    tr -d '\r' <"$RUNDIR/results.log" 2>/dev/null | grep -v '^@@' | tail -40 || true
    log "the VM gave no closing line"
    echo "0 passed, 1 failed"
    exit 1
fi
tr -d '\r' <"$RUNDIR/results.log" | awk '/^@@BEGIN/ { skip = 1 } !skip { print } /^@@END/ { skip = 0 }'
if [ -n "$BENCH" ]; then
    log "wall time $(($(date +%s) - START))s"
    exit 0
fi
if [ -n "$SOAK" ]; then
    # The guest's verdict is the soak's; its summary line goes last again.
    summary=$(tr -d '\r' <"$RUNDIR/results.log" | grep -E '^soak [^ ]+ [^ ]+ seconds [0-9]+ runs' | tail -1 || true)
    log "wall time $(($(date +%s) - START))s"
    [ -n "$summary" ] || { echo "soak: no summary line (seed $SEED)"; exit 1; }
    echo "$summary"
    case $closing in *" 0 failed") exit 0 ;; *) exit 1 ;; esac
fi
GUEST_PASSED=$(echo "$closing" | sed -E 's/^guest: ([0-9]+) passed.*/\1/')
GUEST_FAILED=$(echo "$closing" | sed -E 's/.* ([0-9]+) failed$/\1/')

parse_results
sim_setup
if [ -n "$DIFF" ]; then
    # The same sequences on the simulated appliance, compared line by line.
    # The kernel always has the unexport file beside export.
    : >"$SIM/fs/sys/class/gpio/unexport"
    ups "$DIFF_UPS"
    (cd "$SIM/work" && LD_PRELOAD=$SIMLIB SIM_ROOT=$SIM exec "${EMU[@]}" "$DIFFBIN" "$SEED" "$DIFF_SEQS" "$DIFF_OPS" sim \
        >"$SIM/diff.out" 2>"$SIM/diff.err" </dev/null) || echo "diffops on the simulation: status $?"
    k=$GUEST/differential/out
    kops=$(sed -n 's/^diffops sequences [0-9]* operations \([0-9]*\)$/\1/p' "$k" 2>/dev/null || true)
    sops=$(sed -n 's/^diffops sequences [0-9]* operations \([0-9]*\)$/\1/p' "$SIM/diff.out" || true)
    # Operations that differ: the larger side of each changed stretch.
    differences=$(diff "$k" "$SIM/diff.out" 2>/dev/null | awk '/^</ { k++ } /^>/ { s++ } END { print (k > s ? k : s) + 0 }' || true)
    if [ -z "$kops" ] || [ -z "$sops" ] || [ "$kops" = 0 ]; then
        echo "differential: a side ran no operations (kernel '${kops}', simulation '${sops}')"
        differences=$((differences + 1))
    fi
    diff "$k" "$SIM/diff.out" | head -60 | sed 's/^</kernel:/; s/^>/sim:   /' || true
    echo "differential $USERLAND ${KVER:-$(cat "$KDIR/ready" 2>/dev/null || echo unknown)} sequences $DIFF_SEQS operations ${kops:-0} differences $differences"
    log "wall time $(($(date +%s) - START))s"
    [ "$differences" = 0 ]
    exit
fi
. "$HERE/scenarios.sh"
log "kernel and simulation: $AGREE_PASSED agree, $AGREE_FAILED differ"

PASSED=$((GUEST_PASSED + AGREE_PASSED))
FAILED=$((GUEST_FAILED + AGREE_FAILED))
log "wall time $(($(date +%s) - START))s"
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
