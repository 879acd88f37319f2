# 64-bit ARM Linux (arm64), with g++-aarch64-linux-gnu and qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(rombake_triple aarch64-linux-gnu)
set(ROMBAKE_DEBIAN_ARCHITECTURE arm64)
set(rombake_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
