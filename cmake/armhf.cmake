# 32-bit ARM Linux (armhf), with g++-arm-linux-gnueabihf and qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(rombake_triple arm-linux-gnueabihf)
set(ROMBAKE_DEBIAN_ARCHITECTURE armhf)
set(rombake_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
