# Run by cpack on the packages it made, before it writes their checksums
# (CPACK_POST_BUILD_SCRIPTS). CMake's .deb writer gives each ar member
# (debian-binary, control.tar.gz, data.tar.gz) the mode its file had on disk,
# which the builder's umask decides. dpkg ignores it; a byte comparison of two
# builds does not. Write the mode dpkg-deb writes, 100644, into each header.
set(mode_field ${CPACK_TOPLEVEL_DIRECTORY}/ar_mode_field)
file(WRITE ${mode_field} "100644  ")  # the 8-byte field, space-padded
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} size)
  # After the "!<arch>\n" magic, each member: a 60-byte header (name 16,
  # mtime 12, uid 6, gid 6, mode 8, size 10, magic 2), its data, and a pad
  # byte to an even offset.
  set(offset 8)
  while(offset LESS size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND dd if=${mode_field} of=${package} bs=1 seek=${mode_offset}
                            conv=notrunc status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
