# A 32-bit ARM controller (ARMv7, hard float, Debian's armhf): 32-bit size_t, long and pointers,
# and the 32-bit time_t of that ABI. See cross-linux.cmake for another vendor's toolchain.
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(SMTPMAIL_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
