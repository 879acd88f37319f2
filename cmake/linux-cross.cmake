# Cross-builds for an ARM Linux with Debian's cross compiler for the triple
# that the including toolchain file names, and runs what it builds under
# qemu-user, called directly rather than through binfmt_misc, which a machine
# may not have.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${rombake_triple}-gcc)
set(CMAKE_CXX_COMPILER ${rombake_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${rombake_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ROMBAKE_QEMU ${rombake_qemu})
if(ROMBAKE_QEMU)
    # The target's own loader and libraries, for whatever is linked dynamically.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMBAKE_QEMU} -L /usr/${rombake_triple})
endif()
