# Cross build of chaffer.exe for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64). The posix-threads variant has the whole C++ standard
# library, threads included, so nothing has to be left out of a Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CHAFFER_CROSS x86_64-w64-mingw32)
set(CHAFFER_CROSS_VARIANT -posix)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
set(CMAKE_RC_COMPILER ${CHAFFER_CROSS}-windres)
