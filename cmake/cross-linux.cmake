# The common part of the toolchain files for a Linux controller (toolchain-<triplet>.cmake set
# SMTPMAIL_TARGET_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then include this).
#
# By default: Debian's cross compiler <triplet>-gcc/g++ from the PATH, the target's C library
# and C++ runtime from its cross packages (/usr/<triplet>), and OpenSSL, SQLite and GoogleTest
# for the target from Debian's multiarch packages (/usr/lib/<triplet>, /usr/include/<triplet>).
# For another vendor's toolchain and sysroot, on the cmake command line (they are kept in the
# cache, and the toolchain file is read again with them):
#   SMTPMAIL_CROSS_PREFIX  the compilers' path and prefix, e.g. /opt/vendor/bin/<triplet>-
#   SMTPMAIL_SYSROOT       the target's root (its /usr/include, /usr/lib): searched instead of
#                          this machine's multiarch folders, and passed to the compiler
#   SMTPMAIL_EMULATOR      what runs a target program here (the tests, and gtest's discovery of
#                          them at build time); empty to run them on the controller instead
set(CMAKE_SYSTEM_NAME Linux)

set(SMTPMAIL_CROSS_PREFIX "${SMTPMAIL_TARGET_TRIPLET}-" CACHE STRING
  "Path and prefix of the cross compilers")
set(SMTPMAIL_SYSROOT "" CACHE PATH "The target's root; empty for this machine's multiarch folders")
# GCC's notes that the passing of some arguments changed in GCC 7.1 concern only code built by
# GCC 6 or older, which nothing here links.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_C_COMPILER ${SMTPMAIL_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${SMTPMAIL_CROSS_PREFIX}g++)

if(SMTPMAIL_SYSROOT)
  set(CMAKE_SYSROOT ${SMTPMAIL_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${SMTPMAIL_SYSROOT})
  set(qemu_root ${SMTPMAIL_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SMTPMAIL_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    "${SMTPMAIL_SYSROOT}/usr/lib/${SMTPMAIL_TARGET_TRIPLET}/pkgconfig:${SMTPMAIL_SYSROOT}/usr/lib/pkgconfig:${SMTPMAIL_SYSROOT}/usr/share/pkgconfig")
else()
  # Debian's multiarch layout: the target's libraries beside this machine's, under their triplet.
  set(CMAKE_LIBRARY_ARCHITECTURE ${SMTPMAIL_TARGET_TRIPLET})
  set(CMAKE_FIND_ROOT_PATH /usr/${SMTPMAIL_TARGET_TRIPLET} /)
  set(qemu_root /)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SMTPMAIL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
# Programs (cmake's own tools, python, openssl for the test certificates) are this machine's;
# libraries, headers and packages are the target's only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs the target's programs here; -L is where it looks first for the target's loader and
# libraries: the sysroot, or this machine's root, where multiarch puts them (libc6:<arch>,
# libstdc++6:<arch>: the cross packages' own copies under /usr/<triplet> are for linking only).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(qemu qemu-arm)
else()
  set(qemu qemu-${CMAKE_SYSTEM_PROCESSOR})
endif()
find_program(SMTPMAIL_QEMU ${qemu})
if(SMTPMAIL_QEMU)
  set(SMTPMAIL_EMULATOR "${SMTPMAIL_QEMU};-L;${qemu_root}" CACHE STRING
    "What runs a target program on this machine")
else()
  set(SMTPMAIL_EMULATOR "" CACHE STRING "What runs a target program on this machine")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${SMTPMAIL_EMULATOR})
