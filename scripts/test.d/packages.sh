#!/usr/bin/env bash
# Builds the Debian packages for amd64, armhf and arm64 and checks each:
# architecture and dependencies in the control file, the exact file list,
# the programs' machine and the libraries they need, a run of the unpacked
# program, and lintian (errors and warnings fail; notes are shown).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list scripts/deps/packaging.list

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "packages: FAIL: $*"; fail=1; }

expected_files='./usr/
./usr/sbin/
./usr/sbin/gridwatch
./usr/sbin/gridwatch-console -> gridwatch
./usr/sbin/ventctl
./usr/sbin/ventstat
./usr/share/
./usr/share/doc/
./usr/share/doc/appliance-tools/
./usr/share/doc/appliance-tools/changelog.gz
./usr/share/doc/appliance-tools/copyright
./usr/share/man/
./usr/share/man/man8/
./usr/share/man/man8/gridwatch-console.8.gz -> gridwatch.8.gz
./usr/share/man/man8/gridwatch.8.gz
./usr/share/man/man8/ventctl.8.gz
./usr/share/man/man8/ventstat.8.gz'

# preset | Debian architecture | ELF machine | how to run a target program
targets=(
    "release|amd64|Advanced Micro Devices X86-64|"
    "armhf|armhf|ARM|qemu-arm-static -L /usr/arm-linux-gnueabihf"
    "arm64|arm64|AArch64|qemu-aarch64-static -L /usr/aarch64-linux-gnu"
)

# The oldest C library that provides every symbol version the programs use.
declared_libc=$(sed -n 's/.*"libc6 (>= \([0-9.]*\))".*/\1/p' packaging/CMakeLists.txt)

for t in "${targets[@]}"; do
    IFS='|' read -r preset arch machine runner <<<"$t"
    echo "=== package: $preset"
    build_preset "$preset" >/dev/null
    rm -rf "build/$preset/packages"
    cpack --preset "$preset" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; bad "$preset: cpack failed"; continue; }
    deb=$(ls "build/$preset/packages/"*.deb)
    [ "$(basename "$deb")" = "appliance-tools_0.1.0_${arch}.deb" ] || bad "$preset: package file $(basename "$deb")"

    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || bad "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
    [ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= $declared_libc)" ] || bad "$deb: Depends $(dpkg-deb -f "$deb" Depends)"

    files=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | LC_ALL=C sort)
    if [ "$files" != "$expected_files" ]; then
        bad "$deb: file list differs:"
        diff <(echo "$expected_files") <(echo "$files") || true
    fi
    if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qv '^root/root$'; then bad "$deb: files not owned by root"; fi

    root=$work/$arch
    dpkg-deb -x "$deb" "$root"
    for prog in gridwatch ventctl ventstat; do
        bin=$root/usr/sbin/$prog
        readelf -hW "$bin" | grep -q "Machine: *$machine\$" || bad "$bin: not for $machine"
        needed=$(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
        [ "$needed" = "libc.so.6 " ] || bad "$arch $prog needs: $needed"
        readelf -SW "$bin" | grep -q '\.symtab' && bad "$arch $prog is not stripped"
        newest=$(readelf -VW "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
        if [ "$(printf '%s\n%s\n' "$newest" "$declared_libc" | sort -V | tail -1)" != "$declared_libc" ]; then
            bad "$arch $prog uses GLIBC_$newest, newer than the declared libc6 (>= $declared_libc)"
        fi
    done
    # The unpacked program runs and answers as the built one does (no device needed).
    # shellcheck disable=SC2086
    out=$($runner "$root/usr/sbin/gridwatch" 2>&1 || true)
    [ "$out" = "Error : no target!!" ] || bad "$arch gridwatch from the package said: $out"

    lintian --tag-display-limit 0 -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian" || true
    if grep -q '^[EW]:' "$work/lintian"; then bad "$deb: lintian errors or warnings"; fi
done
[ "$fail" = 0 ] && echo "packages: amd64, armhf and arm64 packages checked"
exit $fail
