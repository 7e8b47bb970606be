# Cross build for 64-bit Windows with Debian's clang targeting MinGW-w64: a
# second compiler on the primary platform, over the same MinGW-w64 headers,
# libraries, C++ runtime (GCC's, POSIX threads flavour) and linker as
# mingw-w64-x86_64.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/windows_cross.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)

# clang finds the MinGW-w64 C library on its own but not Debian's GCC
# directory, where libstdc++ lives: name it.
file(GLOB _qev_mingw_gcc LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
list(SORT _qev_mingw_gcc COMPARE NATURAL ORDER DESCENDING)
list(GET _qev_mingw_gcc 0 _qev_mingw_gcc)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${_qev_mingw_gcc}/include/c++ -isystem ${_qev_mingw_gcc}/include/c++/x86_64-w64-mingw32")

# Static C++ runtime and winpthread, as with GCC: the .exe imports only DLLs
# that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pthread -L${_qev_mingw_gcc}")
# DLLs (the tests' fault hook) link the same runtime from the same place.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-pthread -L${_qev_mingw_gcc}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-pthread -L${_qev_mingw_gcc}")
