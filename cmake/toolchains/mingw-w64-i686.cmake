# Cross build for 32-bit Windows with Debian's mingw-w64 i686 tool chain.
#
# The "posix" thread model of the compiler is used: the module and its tests
# use std::mutex and std::thread, which the "win32" model of GCC 12 lacks.
# Programs built here run on Linux under Wine (cmake/wine-run.sh), which is
# how CTest starts them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ALERTMAIL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ALERTMAIL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ALERTMAIL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ALERTMAIL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ALERTMAIL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ALERTMAIL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${ALERTMAIL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ALERTMAIL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and the test discovery) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh)
