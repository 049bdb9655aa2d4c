# Cross build for 32-bit ARM, hard-float (Debian armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_QEMU_ARCH arm)
set(CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# The C library's default time_t here is 32 bits wide and runs out on
# 2038-01-19, well within the appliance's service life: the command log's
# time lines would jump back to 1901. Every target, tests included, uses the
# 64-bit time and file offset interface instead (glibc 2.34 or later), so
# that the programs and the tests that check them agree on the width.
# A directory-wide definition rather than CMAKE_<LANG>_FLAGS_INIT, which an
# existing build tree's cached flags would silently override.
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
