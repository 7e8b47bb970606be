# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, needed for std::thread and friends in the tests).
include(${CMAKE_CURRENT_LIST_DIR}/windows_cross.cmake)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)

# Link the C++ runtime and winpthread statically: the .exe then imports only
# DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
