# The portable build: the machine's clang against an older Debian's C library
# and C++ runtime, unpacked into a sysroot by `scripts/install-deps.sh
# portable` (no installation). What it builds needs no C library newer than
# that sysroot's (less the pins of glibc-pins.h), so the shared object loads on
# every glibc system from that one on. The target's files set SQLR_TRIPLET and
# include this one:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/portable/x86_64.cmake ...
# SQLR_SYSROOT (a cache variable, or the environment's) replaces the default
# third_party/sysroot/bullseye-ARCH.
if(NOT SQLR_SYSROOT AND DEFINED ENV{SQLR_SYSROOT})
  set(SQLR_SYSROOT "$ENV{SQLR_SYSROOT}")
endif()
if(NOT SQLR_SYSROOT)
  get_filename_component(SQLR_SYSROOT
    "${CMAKE_CURRENT_LIST_DIR}/../../third_party/sysroot/bullseye-${SQLR_DEB_ARCH}" ABSOLUTE)
endif()
set(SQLR_SYSROOT "${SQLR_SYSROOT}" CACHE PATH "Sysroot of the portable build")
if(NOT EXISTS "${SQLR_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "No sysroot in ${SQLR_SYSROOT}: run scripts/install-deps.sh portable")
endif()
# The try_compile projects CMake makes read this file again.
set(ENV{SQLR_SYSROOT} "${SQLR_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SQLR_SYSROOT)

if(NOT CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL SQLR_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${SQLR_PROCESSOR})
endif()
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${SQLR_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${SQLR_TRIPLET})
set(CMAKE_SYSROOT "${SQLR_SYSROOT}")
# The sysroot's own GCC folder (usr/lib/gcc/TRIPLET/10): its libstdc++,
# libgcc and start files, not the machine's newer ones.
set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN "${SQLR_SYSROOT}/usr")
set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN "${SQLR_SYSROOT}/usr")
set(CMAKE_LIBRARY_ARCHITECTURE ${SQLR_TRIPLET})

# Every unit sees the pins. Floating-point contraction stays off, as on
# x86-64 without FMA, so an aarch64 build (which always has FMA) rounds as the
# x86-64 build does and writes the same numbers.
set(SQLR_PORTABLE_FLAGS "-include ${CMAKE_CURRENT_LIST_DIR}/glibc-pins.h -ffp-contract=off")
set(CMAKE_C_FLAGS_INIT "${SQLR_PORTABLE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SQLR_PORTABLE_FLAGS}")

# Headers, libraries and packages from the sysroot alone; programs (cmake,
# python3, the linker) from the machine.
set(CMAKE_FIND_ROOT_PATH "${SQLR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The newest glibc symbol version the shared object may need, which the
# glibc_baseline test and make portable hold it to: 2.17, the level of
# manylinux2014 (the sysroot's glibc is 2.31; glibc-pins.h and the watchdog's
# condition variable keep the rest to 2.17).
set(SQLR_GLIBC_BASELINE 2.17 CACHE STRING "Newest glibc symbol version the library may need")
