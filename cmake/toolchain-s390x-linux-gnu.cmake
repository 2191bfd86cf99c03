# A big-endian controller (64-bit, Debian's s390x), for what only a byte order other than the
# device's shows. Its libraries are not installed beside this machine's but unpacked into a root
# of their own (scripts/target-root), named as the sysroot. See cross-linux.cmake for another
# vendor's toolchain.
#   cmake -S . -B build/s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x-linux-gnu.cmake \
#     -DSMTPMAIL_SYSROOT=$PWD/build/roots/s390x
set(SMTPMAIL_TARGET_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
