# Cross build for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 under a 64-bit
# system, and most ARM servers) with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CHAFFER_CROSS aarch64-linux-gnu)
set(CHAFFER_CROSS_VARIANT "")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
