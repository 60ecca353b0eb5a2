# Cross build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf: ARMv7 and later, a Raspberry Pi 2, 3, 4 or Zero 2 under a 32-bit
# system) with Debian's g++-arm-linux-gnueabihf. Its libraries are built for
# ARMv7, so the ARMv6 boards (the first Pi, the Pi Zero) need a build on the
# board itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CHAFFER_CROSS arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CHAFFER_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${CHAFFER_CROSS}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CHAFFER_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Linked statically, for the same reasons as the arm64 build: any ARM system,
# whatever its libraries, and qemu-user without the target's libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
