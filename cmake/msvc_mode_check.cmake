# cmake -DCOMPILE_COMMANDS=FILE -DSOURCE_DIR=DIR -DMINGW_CXX_INCLUDE=DIR [-DONLY=REGEX]
#   -P msvc_mode_check.cmake
#
# Compiles, syntax only, every C and C++ source of this project that a
# Windows build compiles (those listed in that build's
# compile_commands.json, so new files are covered as they are added) the way
# MSVC would see them: clang for the MinGW target, with _MSC_VER and
# _MSC_EXTENSIONS defined as MSVC defines them and Microsoft's extensions on,
# so that every `#ifdef _MSC_VER` branch of ours is compiled, against the
# MinGW-w64 headers and libstdc++. No MSVC and no Windows SDK can be
# installed here, and clang-cl cannot use those headers (libstdc++ and the
# MinGW-w64 C headers need GNU mode). What this cannot show is listed in
# docs/windows.md.
# Fails when any source is rejected; lists them all.
foreach(variable COMPILE_COMMANDS SOURCE_DIR MINGW_CXX_INCLUDE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
find_program(CLANGXX clang++ REQUIRED)
find_program(CLANG clang REQUIRED)

# The MinGW-w64 C headers ahead of clang's own: clang's <intrin.h> is meant
# for Microsoft's C library and clashes with MinGW-w64's <setjmp.h>.
set(mingw_include /usr/x86_64-w64-mingw32/include)

file(READ ${COMPILE_COMMANDS} commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
set(failed "")
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  string(JSON command GET "${commands}" ${index} command)
  cmake_path(IS_PREFIX SOURCE_DIR "${file}" NORMALIZE inside)
  # Ours only (not GoogleTest's sources), and not what the build generated.
  if(NOT inside OR file MATCHES "/build/" OR NOT file MATCHES "\\.(cpp|c)$")
    continue()
  endif()
  if(DEFINED ONLY AND NOT file MATCHES "${ONLY}")
    continue()
  endif()
  list(FIND seen "${file}" already)
  if(NOT already EQUAL -1)
    continue()
  endif()
  list(APPEND seen "${file}")

  # The build's own include directories and definitions.
  separate_arguments(arguments UNIX_COMMAND "${command}")
  set(options "")
  set(standard "")
  set(next_is_system FALSE)
  foreach(argument IN LISTS arguments)
    if(next_is_system)
      list(APPEND options "-I${argument}")
      set(next_is_system FALSE)
    elseif(argument STREQUAL "-isystem")
      set(next_is_system TRUE)
    elseif(argument MATCHES "^-[ID]")
      list(APPEND options "${argument}")
    elseif(argument MATCHES "^-std=")
      set(standard "${argument}")
    endif()
  endforeach()

  # C sources (the examples) as C, with MinGW-w64's C headers only.
  if(file MATCHES "\\.c$")
    set(compiler ${CLANG})
    set(library_headers "")
  else()
    set(compiler ${CLANGXX})
    set(library_headers -isystem ${MINGW_CXX_INCLUDE} -isystem ${MINGW_CXX_INCLUDE}/x86_64-w64-mingw32)
  endif()
  execute_process(
    COMMAND ${compiler} --target=x86_64-w64-mingw32 ${standard} -fsyntax-only -fms-extensions
            -D_MSC_VER=1930 -D_MSC_EXTENSIONS=1 ${library_headers} -isystem ${mingw_include}
            ${options} ${file}
    RESULT_VARIABLE standin_status OUTPUT_VARIABLE standin_output ERROR_VARIABLE standin_output)
  math(EXPR checked "${checked} + 1")
  if(NOT standin_status EQUAL 0)
    message("clang with _MSC_VER rejects ${file}:\n${standin_output}")
    list(APPEND failed "${file}")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source of ours in ${COMPILE_COMMANDS}")
endif()
if(failed)
  list(LENGTH failed count)
  message(FATAL_ERROR "${count} of ${checked} sources do not compile in MSVC mode")
endif()
message(STATUS "${checked} sources compile in MSVC mode")
