# Windows programs carry an application manifest and a version resource, both
# filled in from the project version by one template (src/windows/).
# Unsigned, resource-less executables are what antivirus heuristics and
# publisher rules (AppLocker) distrust; the manifest also stops Windows from
# guessing that a program needs elevation.
set(QEV_COMPANY_NAME "" CACHE STRING "CompanyName in the Windows version resource and vendor of the packages (empty: none)")
set(QEV_PRODUCT_NAME "package_extract" CACHE STRING "ProductName in the Windows version resource")
set(QEV_LEGAL_COPYRIGHT "Copyright (C) 2026 the package_extract authors"
    CACHE STRING "LegalCopyright in the Windows version resource and the .deb's copyright line (lintian wants a year in it)")

if(NOT WIN32)
  function(qev_add_windows_resources target)
  endfunction()
  return()
endif()

enable_language(RC)

# Each program's FileDescription. Heuristics take words like install, setup,
# update and patch in a description for an installer that wants elevation:
# keep them out.
set(QEV_DESCRIPTION_package_extract "Replaces an application file with the image carried in a package")
set(QEV_DESCRIPTION_package_tool "Creates and inspects application packages")
set(QEV_DESCRIPTION_package_update "Replaces an application once it has exited, then starts it again")

# Four-part version: 1.0 becomes 1.0.0.0.
set(_qev_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND _qev_version_parts 0)
  else()
    list(APPEND _qev_version_parts ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN _qev_version_parts "." QEV_RC_VERSION_DOTTED)
list(JOIN _qev_version_parts "," QEV_RC_VERSION_COMMAS)

# Adds the manifest and version resource to the program `target`.
function(qev_add_windows_resources target)
  set(QEV_RC_NAME ${target})
  string(REPLACE "_" "-" QEV_RC_ASSEMBLY_NAME "QEV.${target}")
  set(QEV_RC_DESCRIPTION "${QEV_DESCRIPTION_${target}}")
  if(QEV_RC_DESCRIPTION STREQUAL "")
    message(FATAL_ERROR "no QEV_DESCRIPTION_${target} for the version resource")
  endif()
  # A double quote inside a resource string is written twice.
  foreach(var QEV_RC_DESCRIPTION QEV_COMPANY_NAME QEV_PRODUCT_NAME QEV_LEGAL_COPYRIGHT)
    string(REPLACE "\"" "\"\"" ${var} "${${var}}")
  endforeach()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
  set(QEV_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/windows/program.manifest.in ${QEV_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  # windres reads the manifest itself; without this, editing it would not
  # rebuild the resource.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${QEV_RC_MANIFEST})

  # An object library of its own, so the C++ warning flags the program links
  # with never reach windres. The .rc file names its own code page (UTF-8).
  add_library(${target}_resources OBJECT ${dir}/${target}.rc)
  target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()
