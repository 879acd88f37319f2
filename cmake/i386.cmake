# 32-bit x86 Linux (i386), with g++-i686-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(rombake_triple i686-linux-gnu)
set(ROMBAKE_DEBIAN_ARCHITECTURE i386)
# An x86-64 kernel runs 32-bit x86 programs itself: no emulator.
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
