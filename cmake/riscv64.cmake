# 64-bit RISC-V Linux (riscv64), with g++-riscv64-linux-gnu and qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(rombake_triple riscv64-linux-gnu)
set(ROMBAKE_DEBIAN_ARCHITECTURE riscv64)
set(rombake_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
