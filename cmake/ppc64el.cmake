# 64-bit little-endian POWER Linux (ppc64el), with g++-powerpc64le-linux-gnu and qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(rombake_triple powerpc64le-linux-gnu)
set(ROMBAKE_DEBIAN_ARCHITECTURE ppc64el)
set(rombake_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
