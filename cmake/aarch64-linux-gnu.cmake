# Cross-builds for arm64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), and runs what it builds under qemu-user, called
# directly rather than through binfmt_misc, which a machine may not have.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ROMBAKE_QEMU qemu-aarch64)
if(ROMBAKE_QEMU)
    # The target's own loader and libraries, for whatever is linked dynamically.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMBAKE_QEMU} -L /usr/aarch64-linux-gnu)
endif()
