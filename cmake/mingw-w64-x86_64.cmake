# Cross-compiling for 64-bit Windows on Debian with MinGW-w64.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTQV_WINDOWS_QT_PREFIX=$(scripts/windows/toolchain | tail -n 1)
#
# The compilers are the "-posix" flavour (GCC with POSIX threads): Qt needs
# std::thread and std::mutex, which the "-win32" flavour lacks. Headers,
# libraries and CMake packages come only from the MinGW-w64 tree and from the
# Qt built for Windows by scripts/windows/toolchain; programs (moc, rcc, uic,
# ninja) only from the build machine. The Qt prefix may also be given in the
# environment as TQV_WINDOWS_QT_PREFIX.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TQV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TQV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TQV_MINGW_TRIPLET}-windres)

if(NOT TQV_WINDOWS_QT_PREFIX AND DEFINED ENV{TQV_WINDOWS_QT_PREFIX})
  set(TQV_WINDOWS_QT_PREFIX $ENV{TQV_WINDOWS_QT_PREFIX})
endif()
# try_compile() projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TQV_WINDOWS_QT_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${TQV_MINGW_TRIPLET})
if(TQV_WINDOWS_QT_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TQV_WINDOWS_QT_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and other built executables run under Wine when it is there
# (Debian's "wine" starts the 64-bit loader for a 64-bit program).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TQV_WINE NAMES wine wine64 PATHS /usr/lib/wine)
  if(TQV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TQV_WINE})
  endif()
endif()
