# Cross-compiling for 64-bit Windows with the mingw-w64 compilers of Debian and Ubuntu
# (packages g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64). The posix flavour of the
# compilers is used: its C++ runtime has std::thread and std::mutex.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# With wine installed, test programs run through it (ctest, gtest_discover_tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVOR_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")

find_program(CMAKE_C_COMPILER NAMES ${KELVOR_MINGW_PREFIX}-gcc-posix ${KELVOR_MINGW_PREFIX}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KELVOR_MINGW_PREFIX}-g++-posix ${KELVOR_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KELVOR_MINGW_PREFIX}-windres)
find_program(CMAKE_AR NAMES ${KELVOR_MINGW_PREFIX}-gcc-ar-posix ${KELVOR_MINGW_PREFIX}-ar)
find_program(CMAKE_RANLIB NAMES ${KELVOR_MINGW_PREFIX}-gcc-ranlib-posix ${KELVOR_MINGW_PREFIX}-ranlib)
find_program(CMAKE_OBJDUMP NAMES ${KELVOR_MINGW_PREFIX}-objdump)

# Headers and libraries come from the mingw sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${KELVOR_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under wine, when it is installed, quietly and in a wine prefix of the
# build directory (unless WINEPREFIX names one when CMake runs).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KELVOR_WINE_PROGRAM NAMES wine64 wine)
  if(KELVOR_WINE_PROGRAM)
    if(DEFINED ENV{WINEPREFIX})
      set(KELVOR_WINE_PREFIX $ENV{WINEPREFIX})
    else()
      set(KELVOR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR
        /usr/bin/env WINEDEBUG=-all WINEPREFIX=${KELVOR_WINE_PREFIX} ${KELVOR_WINE_PROGRAM})
  endif()
endif()
