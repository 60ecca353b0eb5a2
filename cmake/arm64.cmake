# Cross build for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 under a 64-bit
# system, and most ARM servers) with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CHAFFER_CROSS aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CHAFFER_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${CHAFFER_CROSS}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CHAFFER_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Linked statically: the binary then runs on any ARM system, whatever its C
# and C++ libraries (Raspberry Pi OS lags behind Debian), and under
# qemu-user without a copy of the target's libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
