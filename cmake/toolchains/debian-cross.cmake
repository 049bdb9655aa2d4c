# Common part of the Debian cross toolchains. The including file sets
# CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
#
# Compilers are Debian's <triplet>-gcc-12 / <triplet>-g++-12; target
# libraries are looked up under the Debian multiarch cross root
# /usr/<triplet> and nowhere on the build host. Programs that are built
# for the target run through qemu user-mode emulation when the build runs
# them (tests, test discovery).

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++-12)

set(CROSS_SYSROOT /usr/${CROSS_TRIPLET} CACHE PATH "Root of the target's libraries")
set(CMAKE_FIND_ROOT_PATH ${CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Emulator used for every target program that the build or CTest runs.
# The guest's dynamic loader and libc come from the cross root.
find_program(CROSS_QEMU qemu-${CROSS_QEMU_ARCH}-static qemu-${CROSS_QEMU_ARCH})
if(CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU} -L ${CROSS_SYSROOT})
endif()

# Debian's packaging architecture name, for the package file.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CROSS_DEB_ARCH} CACHE STRING "Debian architecture of the packages")
