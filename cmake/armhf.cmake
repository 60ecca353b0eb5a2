# Cross build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf: ARMv7 and later, a Raspberry Pi 2, 3, 4 or Zero 2 under a 32-bit
# system) with Debian's g++-arm-linux-gnueabihf. Its libraries are built for
# ARMv7, so the ARMv6 boards (the first Pi, the Pi Zero) need a build on the
# board itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CHAFFER_CROSS arm-linux-gnueabihf)
set(CHAFFER_CROSS_VARIANT "")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
