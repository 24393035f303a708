# Cross-building for 32-bit ARM Linux with hardware floating point (32-bit Raspberry Pi OS, any Pi from the 2 on) with
# Debian's cross compiler; the tests run under qemu-user, with the cross compiler's own libraries as the emulated root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KAVEN_CROSS_TRIPLET arm-linux-gnueabihf)
set(KAVEN_DEBIAN_ARCHITECTURE armhf)
set(KAVEN_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
