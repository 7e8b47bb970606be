# install() rules and CPack: `cpack --preset windows-release` gives a .zip of
# the two .exe files and the README; `cpack --preset release` a .tar.gz and a
# .deb. The programs are already stripped (and signed) when they are built:
# install them as they are, never with --strip, which would break a signature.
include(GNUInstallDirs)

if(WIN32)
  # A flat folder: the programs and the README side by side.
  set(qev_bin_dir .)
  set(qev_doc_dir .)
else()
  set(qev_bin_dir ${CMAKE_INSTALL_BINDIR})
  # Named as the .deb is: /usr/share/doc/<package>.
  set(qev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/package-extract)
endif()
install(TARGETS package_extract package_tool RUNTIME DESTINATION ${qev_bin_dir})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${qev_doc_dir})

set(CPACK_PACKAGE_NAME package_extract)
set(CPACK_PACKAGE_VENDOR "${QEV_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Replaces an application file with the image carried in a package, safely")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
  # Debian package names take no underscore.
  set(CPACK_DEBIAN_PACKAGE_NAME package-extract)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(QEV_DEB_MAINTAINER "package_extract maintainers" CACHE STRING "Maintainer field of the .deb")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEV_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # What the programs link dynamically: the C and C++ runtimes.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
