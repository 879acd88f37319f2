# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS). What
# cpack takes from whoever builds and where, the package gets from the build
# here, so that it is the same to the byte by any user, under any umask and
# on any file system: cpack records the modes that the umask gave the .deb's
# members, the builder as the owner of each file of the tarball and the zip,
# the order in which the file system lists the files of those two, and in
# the .deb's Installed-Size the size that the file system gives a folder.

# Writes count bytes of source (a file, or /dev/zero), from byte skip on,
# into file at offset.
function(overwrite file offset count source skip)
    execute_process(
        COMMAND dd "if=${source}" "of=${file}" bs=1 skip=${skip} seek=${offset} count=${count} conv=notrunc status=none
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

# value, padded with spaces to width: a field of an ar member's header.
function(ar_field value width result)
    string(LENGTH "${value}" length)
    math(EXPR spaces "${width} - ${length}")
    string(REPEAT " " ${spaces} padding)
    set(${result} "${${result}}${value}${padding}" PARENT_SCOPE)
endfunction()

# The .deb made again from its members, 0644 and owned by root as dpkg-deb
# writes them, with Installed-Size counted as dpkg counts it: each file in
# KiB rounded up and each folder as 1, where cpack adds a folder's size on
# the disk (4096 bytes on ext4, less on a tmpfs).
function(deb package)
    set(staged "${CPACK_TEMPORARY_DIRECTORY}")
    set(parts_folder "${staged}.ar")
    file(REMOVE_RECURSE "${parts_folder}")
    file(MAKE_DIRECTORY "${parts_folder}")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${staged}" "${staged}/*")
    set(kib 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^(control|md5sums|debian-binary|control\\.tar\\.gz|data\\.tar\\.gz)$")
            continue()
        endif()
        if(IS_DIRECTORY "${staged}/${entry}" OR IS_SYMLINK "${staged}/${entry}")
            math(EXPR kib "${kib} + 1")
        else()
            file(SIZE "${staged}/${entry}" size)
            math(EXPR kib "${kib} + (${size} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${staged}/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
    file(WRITE "${staged}/control" "${control}")
    file(CHMOD "${staged}/control" "${staged}/md5sums" "${staged}/debian-binary"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(
        COMMAND tar --create --format=gnu --owner=root:0 --group=root:0 --mtime=@${epoch} -C "${staged}" ./md5sums ./control
        COMMAND gzip -9 -n
        OUTPUT_FILE "${staged}/control.tar.gz" RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
        message(FATAL_ERROR "${package}: tar and gzip failed (${results})")
    endif()
    file(WRITE "${parts_folder}/start" "!<arch>\n")
    set(parts "${parts_folder}/start")
    foreach(member debian-binary control.tar.gz data.tar.gz)
        file(SIZE "${staged}/${member}" size)
        set(header "")
        ar_field("${member}" 16 header)
        ar_field("${epoch}" 12 header)
        ar_field(0 6 header)
        ar_field(0 6 header)
        ar_field(100644 8 header)
        ar_field(${size} 10 header)
        file(WRITE "${parts_folder}/${member}.header" "${header}`\n")
        list(APPEND parts "${parts_folder}/${member}.header" "${staged}/${member}")
        # Each member starts at an even byte.
        math(EXPR odd "${size} % 2")
        if(odd)
            file(WRITE "${parts_folder}/${member}.pad" "\n")
            list(APPEND parts "${parts_folder}/${member}.pad")
        endif()
    endforeach()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${parts} OUTPUT_FILE "${package}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${package}: cannot write it")
    endif()
    file(REMOVE_RECURSE "${parts_folder}")
endfunction()

# The tarball made again from what cpack staged: owned by root, in the
# order of the names, every time stamp the build's.
function(tarball package)
    file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}" PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
    get_filename_component(around "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
    execute_process(
        COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 --mtime=@${epoch} -C "${around}"
                "${top}"
        COMMAND gzip -9 -n
        OUTPUT_FILE "${package}" RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
        message(FATAL_ERROR "${package}: tar and gzip failed (${results})")
    endif()
endfunction()

# In the extra fields of a zip entry, at field for length bytes: owner and
# group 0 in the Unix owner field (0x7875), and in the time field (0x5455)
# the time of access and of change the time of modification, which
# cmake -E tar takes from the disk.
function(zip_extra_fields package field length)
    math(EXPR end "${field} + ${length}")
    while(field LESS end)
        read_number("${package}" ${field} 2 id)
        math(EXPR at "${field} + 2")
        read_number("${package}" ${at} 2 size)
        if(id EQUAL 30837)
            math(EXPR at "${field} + 5")
            read_number("${package}" ${at} 1 uid_size)
            math(EXPR at "${at} + 1")
            overwrite("${package}" ${at} ${uid_size} /dev/zero 0)
            math(EXPR at "${at} + ${uid_size}")
            read_number("${package}" ${at} 1 gid_size)
            math(EXPR at "${at} + 1")
            overwrite("${package}" ${at} ${gid_size} /dev/zero 0)
        elseif(id EQUAL 21589 AND size EQUAL 13)
            # Flags, then the times of modification, access and change.
            math(EXPR modified "${field} + 5")
            foreach(other 9 13)
                math(EXPR at "${field} + ${other}")
                overwrite("${package}" ${at} 4 "${package}" ${modified})
            endforeach()
        endif()
        math(EXPR field "${field} + 4 + ${size}")
    endwhile()
endfunction()

# The extra fields of the zip header at header, whose name and extra field
# lengths lie at name_at and the 2 bytes after, and whose name follows its
# first fixed bytes.
function(zip_header_fields package header name_at fixed)
    math(EXPR at "${header} + ${name_at}")
    read_number("${package}" ${at} 2 name)
    math(EXPR at "${at} + 2")
    read_number("${package}" ${at} 2 extra)
    math(EXPR at "${header} + ${fixed} + ${name}")
    zip_extra_fields("${package}" ${at} ${extra})
endfunction()

# The zip made again with its files in the order of their names; then the
# extra fields of each entry, in the central directory and in the entry's
# own header. The end record, without a comment, is the last 22 bytes.
function(zip package)
    get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
    get_filename_component(around "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
    file(GLOB_RECURSE files RELATIVE "${around}" "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT files)
    file(REMOVE "${package}")
    # The zip's own time stamps are in local time: UTC's, wherever it is made.
    set(ENV{TZ} UTC)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${package}" --format=zip "--mtime=${date} UTC" -- ${files}
        WORKING_DIRECTORY "${around}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${package}: cannot make it again")
    endif()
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
        zip_header_fields("${package}" ${entry} 28 46)
        math(EXPR at "${entry} + 42")
        read_number("${package}" ${at} 4 local)
        zip_header_fields("${package}" ${local} 26 30)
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

# Every time stamp is the build's, SOURCE_DATE_EPOCH, which
# package_settings.cmake chose; CMake's time stamps take it.
string(TIMESTAMP epoch "%s" UTC)
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S" UTC)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        deb("${package}")
    elseif(package MATCHES "\\.tar\\.gz$")
        tarball("${package}")
    elseif(package MATCHES "\\.zip$")
        zip("${package}")
    endif()
endforeach()
