# 64-bit IBM Z Linux (s390x), big-endian, with g++-s390x-linux-gnu and qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(rombake_triple s390x-linux-gnu)
set(ROMBAKE_DEBIAN_ARCHITECTURE s390x)
set(rombake_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
