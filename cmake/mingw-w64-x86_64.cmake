# Cross build of chaffer.exe for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64). The posix-threads variant has the whole C++ standard
# library, threads included, so nothing has to be left out of a Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CHAFFER_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CHAFFER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CHAFFER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CHAFFER_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CHAFFER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A sysop copies one file: libstdc++, libgcc and winpthread go into the .exe,
# so it needs no DLL beyond those Windows itself has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
