# What is installed beside the program, and the packages made of it.

# The folders that an install or a package creates get their modes here,
# not from the umask of whoever builds: files and programs already get
# theirs from install().
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page carries the version; installed compressed, as Debian
# policy asks, where gzip is at hand.
configure_file(doc/rombake.1.in ${CMAKE_CURRENT_BINARY_DIR}/rombake.1 @ONLY)
find_program(ROMBAKE_GZIP gzip)
if(ROMBAKE_GZIP AND NOT WIN32)
    add_custom_command(OUTPUT rombake.1.gz
        COMMAND ${ROMBAKE_GZIP} -9 -n -c rombake.1 > rombake.1.gz
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rombake.1
        COMMENT "Compressing the manual page")
    add_custom_target(manual ALL DEPENDS rombake.1.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rombake.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # The changelog goes into this project's own packages only: a
    # distribution's build installs its own debian/changelog beside what
    # cmake --install puts in place, and would then carry two.
    add_custom_command(OUTPUT changelog.gz
        COMMAND ${ROMBAKE_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > changelog.gz
        DEPENDS packaging/changelog)
    add_custom_target(changelog ALL DEPENDS changelog.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT changelog EXCLUDE_FROM_ALL)
    set(CPACK_INSTALL_CMAKE_PROJECTS
        ${CMAKE_BINARY_DIR} ${PROJECT_NAME} Unspecified /
        ${CMAKE_BINARY_DIR} ${PROJECT_NAME} changelog /)
elseif(NOT WIN32)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rombake.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(WIN32)
    install(FILES README.md LICENSE DESTINATION .)
else()
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Packages: a .deb and a .tar.gz on Linux, a .zip on Windows.
set(CPACK_PACKAGE_NAME rombake)
set(CPACK_PACKAGE_VENDOR "The rombake developers")
set(CPACK_PACKAGE_CONTACT "The rombake developers <rombake@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn a short text into the MIF image of a 256-word, 8-bit ROM")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "rombake reads a text of up to 16 lines of up to 16 characters and writes\n"
    "the initial contents of a memory of 256 words of 8 bits as a Memory\n"
    "Initialization File (MIF), the text format in which FPGA design tools\n"
    "take the contents of a ROM.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/after_packing.cmake)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    if(CMAKE_CROSSCOMPILING)
        if(NOT ROMBAKE_DEBIAN_ARCHITECTURE)
            message(FATAL_ERROR "The toolchain file names no ROMBAKE_DEBIAN_ARCHITECTURE for the packages")
        endif()
        # The target's name; dpkg would name the build machine.
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ROMBAKE_DEBIAN_ARCHITECTURE})
        set(CPACK_SYSTEM_NAME Linux-${ROMBAKE_DEBIAN_ARCHITECTURE})
        # dpkg-shlibdeps finds the cross libraries, but names the packages
        # that hold them for the build machine (libc6:armhf,
        # libgcc-s1-armhf-cross): the C library version that the program
        # needs is read from its symbols instead when it is packed.
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
        find_program(ROMBAKE_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump)
    else()
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
endif()

# cpack reads this before it packs, and so it sees the latest commit.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/package_settings.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_settings.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
include(CPack)
