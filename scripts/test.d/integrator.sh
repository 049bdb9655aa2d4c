#!/usr/bin/env bash
# Builds as integrators build, with no test dependency on the machine:
# GoogleTest, QEMU, mandoc, clang-tidy and cppcheck are hidden in a private
# mount namespace (a build that asks for tests must then fail to configure).
# Four builds with -DBUILD_TESTING=OFF, each installed with DESTDIR into a
# staging tree and compared with the Debian package of the same build:
#   plain     native, Release, "cmake --install";
#   debian    native, no build type, the distribution's flags, Makefiles;
#   buildroot armhf, an integrator's own toolchain file (triplet, sysroot),
#             Release, Makefiles, "make install/fast";
#   yocto     armhf, the same toolchain file, no build type, the flags on
#             the command line, Ninja, "cmake --build --target install".
# The installed programs are checked as the suite checks the built ones
# (packaging/check-programs.sh). packaging/README.md shows these builds.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/cross.list scripts/deps/packaging.list

if [ -z "${INTEGRATOR_NAMESPACE:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
        echo "integrator: SKIPPED: hiding the test packages needs root and unshare"
        exit 0
    fi
    exec env INTEGRATOR_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

src=$PWD
check_start integrator

# --- hide every test dependency: directories under an empty tmpfs, files
# under /dev/null (not executable, so find_program passes them by)
shopt -s nullglob
for d in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest /usr/src/gmock \
         /usr/lib/*/cmake/GTest /usr/lib/*/cmake/GMock; do
    [ -d "$d" ] && mount -t tmpfs -o ro hidden "$d"
done
for f in /usr/lib/*/libgtest* /usr/lib/*/libgmock* /usr/bin/qemu-* /usr/bin/mandoc \
         /usr/bin/clang-tidy* /usr/bin/cppcheck; do
    [ -e "$f" ] && mount --bind /dev/null "$f"
done
shopt -u nullglob
if cmake -S "$src" -B "$work/with-tests" -DBUILD_TESTING=ON >"$work/with-tests.log" 2>&1; then
    bad "a build with tests configured although GoogleTest is hidden"
elif ! grep -q GTest "$work/with-tests.log"; then
    cat "$work/with-tests.log"; bad "a build with tests failed for another reason than GoogleTest"
else
    echo "integrator: test packages hidden (a build with tests fails: GoogleTest not found)"
fi

# --- the integrator's own toolchain file, and a sysroot laid out as a
# build system's staging tree (here: links into Debian's cross root)
triplet=arm-linux-gnueabihf
cxx=$(command -v $triplet-g++ || printf '%s\n' /usr/bin/$triplet-g++-[0-9]* | sort -V | tail -1)
sysroot=$work/sysroot
mkdir -p "$sysroot/usr"
ln -s /usr/$triplet/include "$sysroot/usr/include"
ln -s /usr/$triplet/lib "$sysroot/usr/lib"
ln -s usr/lib "$sysroot/lib"
cat >"$work/toolchain.cmake" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${cxx%g++*}gcc${cxx##*g++})
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_FIND_ROOT_PATH \${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT

# The package's file list: paths, types and link targets; modes of files.
listing() {  # ROOT
    (cd "$1" && find . -mindepth 1 -printf '%y %m %p -> %l\n' | sed 's/ -> $//' | LC_ALL=C sort)
}

# flavour | machine | configure arguments | build and install commands
builds=(
    "plain|X86-64|-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr|cmake --build \$B -j2 && DESTDIR=\$D cmake --install \$B"
    "debian|X86-64|-DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DCMAKE_CXX_FLAGS=-g@-O2@-fstack-protector-strong@-Wformat@-Werror=format-security -DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro|make -C \$B -j2 && make -C \$B DESTDIR=\$D install"
    "buildroot|ARM|-DCMAKE_TOOLCHAIN_FILE=$work/toolchain.cmake -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF|make -C \$B -j2 && make -C \$B DESTDIR=\$D install/fast"
    "yocto|ARM|-G Ninja -DCMAKE_TOOLCHAIN_FILE=$work/toolchain.cmake -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SBINDIR=sbin -DCMAKE_CXX_FLAGS=-O2@-pipe@-g@-feliminate-unused-debug-types|DESTDIR=\$D cmake --build \$B -j2 --target install"
)
for b in "${builds[@]}"; do
    IFS='|' read -r flavour machine args install <<<"$b"
    B=$work/$flavour/build
    D=$work/$flavour/image
    echo "=== integrator: $flavour"
    mkdir -p "$work/$flavour"
    read -ra argv <<<"$args"
    argv=("${argv[@]//@/ }")
    if ! cmake -S "$src" -B "$B" -DBUILD_TESTING=OFF "${argv[@]}" >"$B.log" 2>&1; then
        cat "$B.log"; bad "$flavour: configure failed"; continue
    fi
    if ! (eval "$install") >>"$B.log" 2>&1; then
        tail -30 "$B.log"; bad "$flavour: build or install failed"; continue
    fi
    grep -q 'warning:' "$B.log" && { grep 'warning:' "$B.log"; bad "$flavour: compiler warnings"; }
    # The same tree's package holds the same files, links and modes.
    (cd "$B" && cpack -G DEB >"$B.cpack.log" 2>&1) || { cat "$B.cpack.log"; bad "$flavour: cpack failed"; continue; }
    dpkg-deb -x "$B"/packages/*.deb "$work/$flavour/deb"
    if ! diff -u <(listing "$work/$flavour/deb") <(listing "$D") >"$work/diff"; then
        cat "$work/diff"; bad "$flavour: DESTDIR install and package differ"
    fi
    for p in gridwatch ventctl ventstat; do
        grep -q "Machine: .*$machine" <<<"$(readelf -hW "$D/usr/sbin/$p")" || bad "$flavour: $p is not for $machine"
    done
    bash packaging/check-programs.sh readelf 1 "$D"/usr/sbin/{gridwatch,ventctl,ventstat} || bad "$flavour: installed programs"
done
[ "$fail" = 0 ] && echo "integrator: plain, debian, buildroot and yocto builds without test packages install the package's layout"
exit $fail
