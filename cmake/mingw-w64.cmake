# Cross-builds for 64-bit Windows with Debian's MinGW-w64, the flavour whose
# runtime has POSIX threads (so std::thread and thread_local work), and runs
# what it builds under Wine: the tests and the build's own checks alike.
#
#   cmake --preset windows     or     cmake -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(morvport_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${morvport_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${morvport_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${morvport_mingw}-windres)

# Headers and libraries come from the MinGW tree only; programs (cmake's own
# tools, python) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${morvport_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: the C++ runtime, libgcc and the threads library
# linked in, so that morvport.exe and each test program run without a DLL
# beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# zlib, libpng and libjpeg-turbo built for Windows from Debian's sources,
# once, right after the project's project() call.
set(CMAKE_PROJECT_morvport_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/PictureLibs.cmake)

# Wine keeps its Windows installation (a prefix) in the build tree, made on
# first use, so that a build touches nothing of the user's own; its debug
# channels stay quiet, so that a program's output is its own. The tests'
# CMake file makes the prefix at configure time.
find_program(MORVPORT_WINE wine REQUIRED)
set(MORVPORT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${MORVPORT_WINE_PREFIX} WINEARCH=win64 WINEDEBUG=-all
    ${MORVPORT_WINE})
