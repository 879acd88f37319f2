# Run by cpack once it has made a .deb (CPACK_POST_BUILD_SCRIPTS). cpack
# writes the package's three members as files first and records in the
# package the modes that the builder's umask gave those files: each member
# gets 0644 here, as dpkg-deb writes them, so that the package is the same
# under any umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(mode ${package}.mode)
    file(WRITE "${mode}" "100644  ")
    file(SIZE "${package}" size)
    # After "!<arch>\n", each member: a 60-byte header, its mode at 40 and
    # its size at 48, then its data, padded to an even length.
    set(offset 8)
    while(offset LESS size)
        file(READ "${package}" header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 length)
        string(STRIP "${length}" length)
        string(SUBSTRING "${header}" 58 2 end)
        if(NOT end STREQUAL "`\n" OR NOT length MATCHES "^[0-9]+$")
            message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
        endif()
        math(EXPR at "${offset} + 40")
        execute_process(COMMAND dd "of=${package}" bs=1 seek=${at} conv=notrunc status=none
            INPUT_FILE "${mode}" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${package}: cannot set the mode of its member at byte ${offset}")
        endif()
        math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
    endwhile()
    file(REMOVE "${mode}")
endforeach()
