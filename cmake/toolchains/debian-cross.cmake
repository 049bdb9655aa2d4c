# Common part of the Debian cross toolchains. The including file sets
# CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
#
# Compilers are Debian's cross compilers for the triplet: the default one
# (<triplet>-g++, package g++-<triplet>) when installed, else the newest
# versioned one (<triplet>-g++-<version>), with the gcc of the same name.
# -DCMAKE_CXX_COMPILER=... on the first configure picks another. Target
# libraries are looked up under the Debian multiarch cross root
# /usr/<triplet> and nowhere on the build host. Programs that are built
# for the target run through qemu user-mode emulation when the build runs
# them (tests, test discovery).

set(CMAKE_SYSTEM_NAME Linux)

if(NOT CMAKE_CXX_COMPILER)
  set(versioned "")
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS path_dirs)
    file(GLOB found LIST_DIRECTORIES false "${dir}/${CROSS_TRIPLET}-g++-[0-9]*")
    list(APPEND versioned ${found})
  endforeach()
  list(TRANSFORM versioned REPLACE ".*/" "")
  list(SORT versioned COMPARE NATURAL ORDER DESCENDING)
  find_program(CROSS_CXX NAMES ${CROSS_TRIPLET}-g++ ${versioned} REQUIRED)
  set(CMAKE_CXX_COMPILER ${CROSS_CXX})
endif()
if(NOT CMAKE_C_COMPILER AND CMAKE_CXX_COMPILER MATCHES "-g\\+\\+(-[0-9.]+)?$")
  string(REGEX REPLACE "-g\\+\\+((-[0-9.]+)?)$" "-gcc\\1" CMAKE_C_COMPILER "${CMAKE_CXX_COMPILER}")
endif()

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
