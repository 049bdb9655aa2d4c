#!/usr/bin/env bash
# Two builds of this tree, for amd64 and for armhf, give bit-identical
# programs and Debian packages. The two builds differ as two integrators'
# builds would: build directory (and the length of its path), time of day,
# umask, time zone and locale. SOURCE_DATE_EPOCH is left unset, so the
# packages take the default: the last commit's time, checked in the package.
# On a difference diffoscope shows where.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list scripts/deps/packaging.list

check_start reproducible
unset SOURCE_DATE_EPOCH
src=$PWD
epoch=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y packaging/changelog)

# build DIR UMASK TZ LOCALE [CMAKE-ARGS...]: a product build and its package.
build() {
    local dir=$1 mask=$2 tz=$3 locale=$4
    shift 4
    (
        umask "$mask"
        export TZ=$tz LC_ALL=$locale
        cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" >"$dir.log" 2>&1 &&
            cmake --build "$dir" -j2 >>"$dir.log" 2>&1 &&
            (cd "$dir" && cpack -G DEB >>"$dir.log" 2>&1)
    ) || { cat "$dir.log"; return 1; }
}

# arch | extra configure arguments
targets=(
    "amd64|"
    "armhf|--toolchain $src/cmake/toolchains/armhf.cmake"
)
for t in "${targets[@]}"; do
    IFS='|' read -r arch args <<<"$t"
    a=$work/one/$arch
    b=$work/second-build-tree/of/$arch
    mkdir -p "$(dirname "$a")" "$(dirname "$b")"
    echo "=== reproducible: $arch"
    # shellcheck disable=SC2086
    build "$a" 022 UTC C $args || { bad "$arch: first build failed"; continue; }
    sleep 2   # a later second: every file the second build makes is newer
    # shellcheck disable=SC2086
    build "$b" 077 Pacific/Auckland C.UTF-8 $args || { bad "$arch: second build failed"; continue; }
    for f in ups/gridwatch fan/ventctl fan/ventstat packages/appliance-tools_0.1.0_$arch.deb; do
        if cmp -s "$a/$f" "$b/$f"; then
            echo "$arch $(sha256sum "$a/$f" | cut -c1-64)  $f"
        else
            bad "$arch: $f differs between the two builds"
            if command -v diffoscope >/dev/null; then
                diffoscope --max-report-size 200000 "$a/$f" "$b/$f" || true
            else
                cmp "$a/$f" "$b/$f" || true
            fi
        fi
    done
    # Every member of the package carries the default time, the last commit's.
    deb=$a/packages/appliance-tools_0.1.0_$arch.deb
    stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')
    others=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv | grep -vc " $stamp " || true)
    [ "$others" = 0 ] || bad "$arch: $others package members not dated $stamp (the last commit)"
done
[ "$fail" = 0 ] && echo "reproducible: programs and packages bit-identical for amd64 and armhf"
exit $fail
