# Cross-builds for another Linux architecture with Debian's cross compiler
# for the triple that the including toolchain file names. What it builds
# runs under the qemu-user emulator it names, called directly rather than
# through binfmt_misc, which a machine may not have; where it names none,
# the build machine's kernel runs the target's programs itself.
# The including file sets:
#   CMAKE_SYSTEM_PROCESSOR, rombake_triple,
#   ROMBAKE_DEBIAN_ARCHITECTURE (Debian's name, used by the packages),
#   rombake_qemu (optional).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${rombake_triple}-gcc)
set(CMAKE_CXX_COMPILER ${rombake_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${rombake_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(rombake_qemu)
    find_program(ROMBAKE_QEMU ${rombake_qemu})
    if(ROMBAKE_QEMU)
        # The target's own loader and libraries, for whatever is linked dynamically.
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMBAKE_QEMU} -L /usr/${rombake_triple})
    endif()
endif()
