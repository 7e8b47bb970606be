# 64-bit ARM Linux: the NEON engine and a second CPU architecture.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QEV_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
