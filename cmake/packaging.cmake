# install() rules and CPack: `cpack --preset windows-release` gives a .zip of
# the .exe files, the README, its docs/ and the LICENSE; `cpack --preset
# release` a .tar.gz and a .deb of the same, with manual pages. The programs
# are already stripped (and signed) when they are built: install them as they
# are, never with --strip, which would break a signature.
include(GNUInstallDirs)
# The .deb's name: Debian package names take no underscore.
set(qev_deb_package package-extract)

# Archives record a time for every entry. A release takes it from
# SOURCE_DATE_EPOCH, or from the last commit when that is unset, so that two
# builds of one commit give byte-identical archives; cpack runs later, in a
# process of its own, and is handed the value through its project config file.
set(qev_source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(QEV_RELEASE AND qev_source_date_epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE qev_source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE qev_git_failed ERROR_QUIET)
  if(qev_git_failed OR NOT qev_source_date_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "A release build dates its archives from the last git commit: "
                        "build from a git checkout, or set SOURCE_DATE_EPOCH (seconds since 1970)")
  endif()
endif()
if(NOT qev_source_date_epoch STREQUAL "")
  # string(TIMESTAMP) below honours it too.
  set(ENV{SOURCE_DATE_EPOCH} "${qev_source_date_epoch}")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack_project_config.cmake.in
                 ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
endif()
# Modes in the archives do not depend on the builder's umask (the .deb's
# own ar members: packaging/normalize_archives.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/directory_modes.cmake
                            ${PROJECT_SOURCE_DIR}/packaging/deb_license.cmake)

if(WIN32)
  # A flat folder: the programs and the README side by side.
  set(qev_bin_dir .)
  set(qev_doc_dir .)
else()
  set(qev_bin_dir ${CMAKE_INSTALL_BINDIR})
  # Named as the .deb is: /usr/share/doc/<package>.
  set(qev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qev_deb_package})
endif()
# Every program made with qev_add_program, each with a manual page below.
get_property(qev_programs GLOBAL PROPERTY QEV_PROGRAMS)
install(TARGETS ${qev_programs} RUNTIME DESTINATION ${qev_bin_dir})
# The README with what its links lead to (docs/, LICENSE), so that every
# link works inside each archive (tests/archive_links_test.sh).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${qev_doc_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${qev_doc_dir}/docs
        FILES_MATCHING PATTERN "*.md")

if(NOT WIN32)
  # What Debian policy wants beside the programs: the copyright and a
  # changelog, compressed without a name or time in the gzip header.
  set(QEV_DEB_MAINTAINER "package_extract maintainers <maintainers@package-extract.invalid>"
      CACHE STRING "Maintainer of the .deb and its changelog: \"Name <e-mail address>\"")
  string(TIMESTAMP qev_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(qev_packaging_dir ${PROJECT_BINARY_DIR}/packaging)
  # The copyright file, machine-readable, made from LICENSE: the notice and
  # the licence's text are written there only.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE qev_license)
  if(NOT qev_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the licence's text")
  endif()
  set(qev_copyright_holders "${CMAKE_MATCH_1}")
  # The text as a field's continuation lines: each indented, an empty one ".".
  string(STRIP "${CMAKE_MATCH_2}" qev_license_text)
  string(REPLACE "\n\n" "\n.\n" qev_license_text "${qev_license_text}")
  string(REPLACE "\n" "\n " qev_license_text "${qev_license_text}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${qev_packaging_dir}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${qev_packaging_dir}/changelog @ONLY)
  find_program(QEV_GZIP gzip REQUIRED)
  execute_process(COMMAND ${QEV_GZIP} -9 -n -c ${qev_packaging_dir}/changelog
                  OUTPUT_FILE ${qev_packaging_dir}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${qev_packaging_dir}/copyright ${qev_packaging_dir}/changelog.gz
          DESTINATION ${qev_doc_dir})
  # A manual page per program, compressed the same way.
  foreach(program IN LISTS qev_programs)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/packaging/${program}.1)
      message(FATAL_ERROR "packaging/${program}.1: every program that ships has a manual page")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${program}.1 ${qev_packaging_dir}/${program}.1
                   @ONLY)
    execute_process(COMMAND ${QEV_GZIP} -9 -n -c ${qev_packaging_dir}/${program}.1
                    OUTPUT_FILE ${qev_packaging_dir}/${program}.1.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${qev_packaging_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME package_extract)
set(CPACK_PACKAGE_VENDOR "${QEV_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Replaces an application file with the image carried in a package, safely")
# The .deb's long description (dpkg wants it wrapped).
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME ${qev_deb_package})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEV_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # dpkg-shlibdeps writes Depends with the versions the programs need (glibc
  # symbol versions), so apt refuses a system where they could not run.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Every archive packed again with its entries in name order, so that what
# ships does not depend on the packing machine's file system or time zone.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/normalize_archives.cmake)
include(CPack)
