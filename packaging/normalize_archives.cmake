# Run by cpack on each package it made, before it writes their checksums
# (CPACK_POST_BUILD_SCRIPTS). CMake 3.25 writes bytes that depend on the
# machine that packs, not only on the files packed:
# - zip and tar entries come in the order the file system lists each
#   directory: hash order on ext4, with a seed of each file system's own, and
#   newest first on tmpfs;
# - zip entries are dated in the packer's time zone (a DOS date is local);
# - the .deb's Installed-Size adds up its directories' sizes on disk, which
#   the file system decides, and its ar members take their files' modes,
#   which the umask decides.
# So two builders of the same commit got different archives. Each archive is
# therefore packed again here from the files cpack staged: entries sorted by
# name, dates SOURCE_DATE_EPOCH in UTC, owners root; and the .deb gets the
# size dpkg-gencontrol would count (each file rounded up to a KiB, 1 for each
# directory and link) and ar members of mode 100644.
cmake_minimum_required(VERSION 3.25)

# A release always sets SOURCE_DATE_EPOCH (cpack_project_config.cmake.in);
# other builds' archives are dated when they are packed.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  string(TIMESTAMP epoch "%s" UTC)
elseif(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()
set(work ${CPACK_TOPLEVEL_DIRECTORY}/normalize)

# GNU tar writes the directories' own entries too, in name order, and lets
# the owner be set whoever packs; gzip -n leaves out the name and the time.
function(pack_tar_gz output directory)
  find_program(tar_program tar REQUIRED)
  find_program(gzip_program gzip REQUIRED)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${tar_program} --sort=name --format=gnu
            --owner=root:0 --group=root:0 --mtime=@${epoch} -cf - ${ARGN}
    COMMAND ${gzip_program} -9 -n
    WORKING_DIRECTORY ${directory}
    OUTPUT_FILE ${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Every regular file under `root`, and every directory and link, relative to
# `base`, sorted by name (byte order).
function(staged_entries root base files_var others_var)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${base} ${root}/*)
  list(SORT entries)
  set(files)
  set(others)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${base}/${entry} OR IS_DIRECTORY ${base}/${entry})
      list(APPEND others ${entry})
    else()
      list(APPEND files ${entry})
    endif()
  endforeach()
  set(${files_var} ${files} PARENT_SCOPE)
  set(${others_var} ${others} PARENT_SCOPE)
endfunction()

# A zip from CMake's own writer, which recurses into any directory it is
# given: so it is given the files only, and the folders come from their
# paths. TZ=UTC makes the DOS dates the same wherever it runs.
function(pack_zip output)
  staged_entries(${CPACK_TEMPORARY_DIRECTORY} ${CPACK_TOPLEVEL_DIRECTORY} files others)
  foreach(entry IN LISTS others)
    if(IS_SYMLINK ${CPACK_TOPLEVEL_DIRECTORY}/${entry})
      message(FATAL_ERROR "${entry}: a link would be left out of the zip")
    endif()
  endforeach()
  list(JOIN files "\n" listing)
  file(WRITE ${work}/zip_files.txt "${listing}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC SOURCE_DATE_EPOCH=${epoch} ${CMAKE_COMMAND} -E tar cf
            ${output} --format=zip --files-from=${work}/zip_files.txt
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# One ar member header: name 16, mtime 12, uid 6, gid 6, mode 8, size 10, "`\n".
function(ar_header output name size)
  foreach(field IN ITEMS "name;16" "epoch;12" "zero;6" "zero;6" "mode;8" "size;10")
    list(GET field 0 key)
    list(GET field 1 width)
    set(zero 0)
    set(mode 100644)
    string(LENGTH "${${key}}" length)
    math(EXPR padding "${width} - ${length}")
    string(REPEAT " " ${padding} spaces)
    string(APPEND header "${${key}}${spaces}")
  endforeach()
  file(WRITE ${output} "${header}`\n")
endfunction()

function(normalize_deb package)
  set(members ${work}/members)
  set(control ${work}/control)
  file(MAKE_DIRECTORY ${members} ${control})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} WORKING_DIRECTORY ${members}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${members}/control.tar.gz
                  WORKING_DIRECTORY ${control} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB control_files RELATIVE ${control} ${control}/*)
  list(SORT control_files)
  if(NOT control_files STREQUAL "control;md5sums")
    # Maintainer scripts would need their own modes, which the umask took
    # from them when they were unpacked above.
    message(FATAL_ERROR "${package}: control files are ${control_files}: "
                        "packaging/normalize_archives.cmake handles control and md5sums only")
  endif()
  file(CHMOD ${control}/control ${control}/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
                                                               WORLD_READ)

  # Counted from what the package installs (its data member; the staging
  # directory also holds cpack's own working files).
  set(data ${work}/data)
  file(MAKE_DIRECTORY ${data})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${members}/data.tar.gz
                  WORKING_DIRECTORY ${data} COMMAND_ERROR_IS_FATAL ANY)
  staged_entries(${data} ${data} files others)
  list(LENGTH others kib)
  foreach(entry IN LISTS files)
    file(SIZE ${data}/${entry} size)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
  endforeach()
  file(READ ${control}/control text)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" text "${text}")
  if(NOT text MATCHES "\nInstalled-Size: ${kib}\n")
    message(FATAL_ERROR "${package}: no Installed-Size in its control file")
  endif()
  file(WRITE ${control}/control "${text}")
  pack_tar_gz(${work}/control.tar.gz ${control} ./control ./md5sums)

  # The ar archive dpkg reads: its magic, then each member's header and data,
  # padded with a newline to an even offset.
  set(parts ${work}/magic)
  file(WRITE ${work}/magic "!<arch>\n")
  file(WRITE ${work}/pad "\n")
  foreach(member IN ITEMS debian-binary control.tar.gz data.tar.gz)
    if(member STREQUAL "control.tar.gz")
      set(data ${work}/control.tar.gz)
    else()
      set(data ${members}/${member})
    endif()
    file(SIZE ${data} size)
    ar_header(${work}/${member}.header ${member} ${size})
    list(APPEND parts ${work}/${member}.header ${data})
    math(EXPR odd "${size} % 2")
    if(odd)
      list(APPEND parts ${work}/pad)
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${parts} OUTPUT_FILE ${work}/package.deb
                  COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${work}/package.deb ${package})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  if(package MATCHES "\\.deb$")
    normalize_deb(${package})
  elseif(package MATCHES "\\.tar\\.gz$")
    get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
    pack_tar_gz(${work}/package.tar.gz ${CPACK_TOPLEVEL_DIRECTORY} ${top})
    file(RENAME ${work}/package.tar.gz ${package})
  elseif(package MATCHES "\\.zip$")
    pack_zip(${work}/package.zip)
    file(RENAME ${work}/package.zip ${package})
  else()
    message(FATAL_ERROR "${package}: packaging/normalize_archives.cmake does not know this kind")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
