# Cross build of chaffer.exe for 32-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-i686), beside the 64-bit one of mingw-w64-x86_64.cmake and
# for the same reasons: the posix-threads variant, everything linked in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CHAFFER_CROSS i686-w64-mingw32)
set(CHAFFER_CROSS_VARIANT -posix)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
set(CMAKE_RC_COMPILER ${CHAFFER_CROSS}-windres)

# g++ 12 for this target reports an overlap in libstdc++'s own string
# concatenation ("text" + std::string) that cannot happen, GCC bug 105329;
# every other build keeps the warning.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
