# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The -posix
# compilers: their C++ runtime has std::thread and std::mutex, which Qt needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HEXVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HEXVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HEXVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HEXVANE_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw root (and, through qt-cmake, the
# cross Qt); programs that run during the build come from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HEXVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

