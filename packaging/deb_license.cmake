# Run by cpack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS),
# once per generator. The zip and the .tar.gz carry LICENSE as it is. A .deb
# carries its licence in /usr/share/doc/<package>/copyright (Debian policy
# 12.5), where a second copy is what lintian calls an extra licence file:
# there LICENSE becomes a link to copyright, so that the README's link to it
# still leads to the licence.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE licenses ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
  list(FILTER licenses INCLUDE REGEX "/LICENSE$")
  if(licenses STREQUAL "")
    message(FATAL_ERROR "no LICENSE among the .deb's staged files")
  endif()
  foreach(license IN LISTS licenses)
    file(REMOVE ${license})
    file(CREATE_LINK copyright ${license} SYMBOLIC)
  endforeach()
endif()
