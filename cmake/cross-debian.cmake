# What both ARM toolchain files share: Debian's cross compilers for KAVEN_CROSS_TRIPLET, libraries of the foreign
# architecture from multiarch (/usr/lib/<triplet>), and qemu-user as the emulator that CTest and the end-to-end tests
# start the built programs through.
set(CMAKE_CXX_COMPILER ${KAVEN_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVEN_CROSS_TRIPLET})
# With the architecture's own C library installed (multiarch, as scripts/cross_check.sh does), the emulated programs
# load it and its loader from /lib like any program; pointing qemu at the cross compiler's copies then would pair
# that loader with the other build of the C library that the loader's cache names, and a fork in an emulated
# program crashes. Without it, the cross compiler's copies are the emulated root.
if(EXISTS /usr/lib/${KAVEN_CROSS_TRIPLET}/libc.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${KAVEN_QEMU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${KAVEN_QEMU} -L /usr/${KAVEN_CROSS_TRIPLET})
endif()
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")  # GCC 7.1 changed how ARM passes some arguments: nothing older links here

