# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS). What
# cpack takes from whoever builds, the package gets from the build here, so
# that it is the same to the byte whoever builds it and under any umask:
# cpack writes a .deb's three members as files first and records the modes
# that the umask gave them, and it records the builder as the owner of
# every file in the tarball and the zip.

# Writes count bytes of source (a file, or /dev/zero) into file at offset.
function(overwrite file offset count source)
    execute_process(COMMAND dd "if=${source}" "of=${file}" bs=1 seek=${offset} count=${count} conv=notrunc status=none
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${file}: cannot write ${count} bytes at byte ${offset}")
    endif()
endfunction()

# The little-endian number of size bytes at offset in file.
function(read_number file offset size result)
    file(READ "${file}" hex OFFSET ${offset} LIMIT ${size} HEX)
    set(reversed "")
    foreach(at RANGE 0 ${size})
        if(at LESS size)
            math(EXPR digit "${at} * 2")
            string(SUBSTRING "${hex}" ${digit} 2 byte)
            string(PREPEND reversed "${byte}")
        endif()
    endforeach()
    math(EXPR value "0x${reversed}")
    set(${result} ${value} PARENT_SCOPE)
endfunction()

# Each member of a .deb, 0644, as dpkg-deb writes them. After "!<arch>\n",
# each member: a 60-byte header, its mode at 40 and its size at 48, then
# its data, padded to an even length.
function(deb_member_modes package)
    set(mode "${package}.mode")
    file(WRITE "${mode}" "100644  ")
    file(SIZE "${package}" size)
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
        overwrite("${package}" ${at} 8 "${mode}")
        math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
    endwhile()
    file(REMOVE "${mode}")
endfunction()

# The tarball made again from what cpack staged: owned by root, in the
# order of the names, every time stamp the build's.
function(tarball package)
    file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}" PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
    get_filename_component(around "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
    set(mtime "")
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(mtime "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
    endif()
    execute_process(
        COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 ${mtime} -C "${around}" "${top}"
        COMMAND gzip -9 -n
        OUTPUT_FILE "${package}" RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
        message(FATAL_ERROR "${package}: tar and gzip failed (${results})")
    endif()
endfunction()

# In the Unix owner field (0x7875) of each entry's extra fields, at field
# for length bytes: owner and group 0.
function(zip_owner_fields package field length)
    math(EXPR end "${field} + ${length}")
    while(field LESS end)
        read_number("${package}" ${field} 2 id)
        math(EXPR at "${field} + 2")
        read_number("${package}" ${at} 2 size)
        if(id EQUAL 30837)
            math(EXPR at "${field} + 5")
            read_number("${package}" ${at} 1 uid_size)
            math(EXPR at "${at} + 1")
            overwrite("${package}" ${at} ${uid_size} /dev/zero)
            math(EXPR at "${at} + ${uid_size}")
            read_number("${package}" ${at} 1 gid_size)
            math(EXPR at "${at} + 1")
            overwrite("${package}" ${at} ${gid_size} /dev/zero)
        endif()
        math(EXPR field "${field} + 4 + ${size}")
    endwhile()
endfunction()

# The owner fields of the zip header at header, whose name and extra field
# lengths lie at name_at and the 2 bytes after, and whose name follows its
# first fixed bytes.
function(zip_header_owners package header name_at fixed)
    math(EXPR at "${header} + ${name_at}")
    read_number("${package}" ${at} 2 name)
    math(EXPR at "${at} + 2")
    read_number("${package}" ${at} 2 extra)
    math(EXPR at "${header} + ${fixed} + ${name}")
    zip_owner_fields("${package}" ${at} ${extra})
endfunction()

# Each entry's owner, in the central directory and in the entry's own
# header. The end record, without a comment, is the last 22 bytes.
function(zip_owners package)
    file(SIZE "${package}" size)
    math(EXPR record "${size} - 22")
    file(READ "${package}" signature OFFSET ${record} LIMIT 4 HEX)
    if(NOT signature STREQUAL "504b0506")
        message(FATAL_ERROR "${package}: no end record where a zip without a comment has it")
    endif()
    math(EXPR at "${record} + 10")
    read_number("${package}" ${at} 2 entries)
    math(EXPR at "${record} + 16")
    read_number("${package}" ${at} 4 entry)
    foreach(number RANGE 1 ${entries})
        file(READ "${package}" signature OFFSET ${entry} LIMIT 4 HEX)
        if(NOT signature STREQUAL "504b0102")
            message(FATAL_ERROR "${package}: no central directory entry at byte ${entry}")
        endif()
        zip_header_owners("${package}" ${entry} 28 46)
        math(EXPR at "${entry} + 42")
        read_number("${package}" ${at} 4 local)
        zip_header_owners("${package}" ${local} 26 30)
        # The next entry follows the name, the extra field and the comment.
        set(lengths "")
        foreach(field 28 30 32)
            math(EXPR at "${entry} + ${field}")
            read_number("${package}" ${at} 2 length)
            list(APPEND lengths ${length})
        endforeach()
        list(JOIN lengths " + " lengths)
        math(EXPR entry "${entry} + 46 + ${lengths}")
    endforeach()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        deb_member_modes("${package}")
    elseif(package MATCHES "\\.tar\\.gz$")
        tarball("${package}")
    elseif(package MATCHES "\\.zip$")
        zip_owners("${package}")
    endif()
endforeach()
