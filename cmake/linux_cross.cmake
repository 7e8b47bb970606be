# Shared by the Linux cross toolchain files: Debian's GCC cross compiler for
# QEV_CROSS_TRIPLET, tests under qemu-user. Static programs, so qemu needs no
# root of the other architecture for the loader and the C++ runtime.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QEV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEV_CROSS_TRIPLET}-g++)
# Libraries of that architecture (zlib, the tests' oracle) from Debian's
# multiarch directories, never the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${QEV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR})
