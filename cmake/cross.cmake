# What every cross build here shares. A toolchain file sets CMAKE_SYSTEM_NAME,
# CMAKE_SYSTEM_PROCESSOR, CHAFFER_CROSS (the target's triple, as Debian's
# cross compilers are named) and CHAFFER_CROSS_VARIANT (a suffix of the
# compilers' names, or nothing), then includes this.
set(CMAKE_C_COMPILER ${CHAFFER_CROSS}-gcc${CHAFFER_CROSS_VARIANT})
set(CMAKE_CXX_COMPILER ${CHAFFER_CROSS}-g++${CHAFFER_CROSS_VARIANT})

# The target's libraries are Debian's under /usr/TRIPLE, and ours (PCRE2, which
# .ci/pcre2 builds into build/deps/TARGET) under the presets' CMAKE_PREFIX_PATH:
# a root of its own too, or the searches below that stay in the roots would
# look for it under /usr/TRIPLE.
set(CMAKE_FIND_ROOT_PATH /usr/${CHAFFER_CROSS} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Linked statically: a sysop copies one file, which runs whatever C and C++
# libraries the node has (Raspberry Pi OS lags behind Debian; Windows has none
# of MinGW's), and qemu-user runs it without a copy of the target's libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
