# Cross-building for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 on a 64-bit OS) with Debian's cross compiler; the
# tests run under qemu-user, with the cross compiler's own libraries as the emulated root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KAVEN_CROSS_TRIPLET aarch64-linux-gnu)
set(KAVEN_DEBIAN_ARCHITECTURE arm64)
set(KAVEN_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
