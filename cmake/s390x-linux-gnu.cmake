# 64-bit IBM Z Linux: big-endian, so the portable engine and the package
# format's byte order are checked on a machine whose words run the other way.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QEV_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
