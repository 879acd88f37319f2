# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS), for
# what cpack takes from the builder and the disk: the umask's modes for the
# .deb's members and the folder it packs, the disk's folder sizes in the
# .deb's Installed-Size, and the builder as owner and the disk's order of
# the files in the tarball and the zip. Tools made for it pack again.
string(TIMESTAMP epoch "%s" UTC)
set(tree "${CPACK_TEMPORARY_DIRECTORY}")
set(modes FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${tree}" ${modes})
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        # dpkg-deb packs cpack's tree, with the Installed-Size that dpkg
        # counts: each file in KiB rounded up, each folder as 1.
        file(MAKE_DIRECTORY "${tree}/DEBIAN")
        file(RENAME "${tree}/control" "${tree}/DEBIAN/control")
        file(RENAME "${tree}/md5sums" "${tree}/DEBIAN/md5sums")
        file(REMOVE "${tree}/debian-binary" "${tree}/control.tar.gz" "${tree}/data.tar.gz")
        execute_process(COMMAND find . -mindepth 1 -path ./DEBIAN -prune -o -type d -printf "1\\n" -o -printf "%s\\n"
            COMMAND awk "{ kib += int(($1 + 1023) / 1024) } END { print kib }"
            WORKING_DIRECTORY "${tree}" OUTPUT_VARIABLE kib OUTPUT_STRIP_TRAILING_WHITESPACE)
        file(READ "${tree}/DEBIAN/control" control)
        string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
        file(CHMOD "${tree}/DEBIAN" "${tree}/DEBIAN/control" "${tree}/DEBIAN/md5sums" ${modes})
        set(pack dpkg-deb --root-owner-group -Zgzip -z9 --build "${tree}" "${package}")
    elseif(package MATCHES "\\.tar\\.gz$")
        get_filename_component(around "${tree}" DIRECTORY)
        get_filename_component(top "${tree}" NAME)
        set(pack tar --create --file=${package} --use-compress-program=gzip\ -9n --format=gnu --sort=name
            --owner=root:0 --group=root:0 --mtime=@${epoch} -C "${around}" "${top}")
    elseif(package MATCHES "\\.zip$")
        # A zip's times are in local time: UTC's, wherever it is made.
        set(pack "${CMAKE_COMMAND}" -E env TZ=UTC strip-nondeterminism --type zip --timestamp ${epoch} "${package}")
    endif()
    execute_process(COMMAND ${pack} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${package}: packing it again failed (${failed})")
    endif()
endforeach()
