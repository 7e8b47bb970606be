# Release builds, what ships: optimised, stripped and reproducible. The same
# commit built in any two directories gives byte-identical programs, so anyone
# can rebuild what they were given and compare (scripts/check_reproducible.sh).
option(QEV_RELEASE "Stripped, reproducible release build (the release presets set it)" OFF)
if(NOT QEV_RELEASE)
  return()
endif()

# No build-machine paths in the binaries: __FILE__ and anything else naming a
# source file is written relative to the source (or build) tree. GCC uses the
# last matching map, so the build tree, possibly inside the source tree, wins.
if(MSVC)
  # MSVC: source paths mapped away, and no timestamps in objects, libraries or
  # the PE header. Its programs carry no symbols (they go to the .pdb).
  add_compile_options("/pathmap:${PROJECT_SOURCE_DIR}=." "/pathmap:${PROJECT_BINARY_DIR}=." /Brepro)
  add_link_options(/Brepro)
  string(APPEND CMAKE_STATIC_LINKER_FLAGS " /Brepro")
  return()
endif()

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")

# Strip at link time: any signing step (cmake/signing.cmake) runs on the
# linked file afterwards, never before a strip that would break the signature.
add_link_options(-s)
if(WIN32)
  # A PE header records the link time unless told not to (GNU ld and lld alike).
  add_link_options(LINKER:--no-insert-timestamp)
  # Address space layout randomisation, with the whole 64-bit range, and no
  # code run from data pages. Current linkers set these by default; saying
  # so keeps them whatever the linker's defaults.
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)
else()
  # Debian's default hardening: updaters run these programs as root, on
  # packages that come from a download. Checked string and memory functions
  # where the compiler knows a buffer's size, a guard on the stack of every
  # function with an array or an address taken, a relocation table made
  # read-only after every symbol is bound at start-up, and a program loaded
  # at a random address. -U first: a compiler that already defines
  # _FORTIFY_SOURCE would warn about the redefinition.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()

# Deterministic static libraries: no timestamps, owners or modes in them
# (GNU ar and llvm-ar take the same letters).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
