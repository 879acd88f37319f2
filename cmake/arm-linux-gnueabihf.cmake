# Cross-builds for armhf Linux with Debian's cross compiler
# (g++-arm-linux-gnueabihf), and runs what it builds under qemu-user, called
# directly rather than through binfmt_misc, which a machine may not have.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ROMBAKE_QEMU qemu-arm)
if(ROMBAKE_QEMU)
    # The target's own loader and libraries, for whatever is linked dynamically.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMBAKE_QEMU} -L /usr/arm-linux-gnueabihf)
endif()
