# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (the -posix compilers, whose
# std::thread and std::mutex work). OSTREL_WIN_DEPS names the folder where the Windows
# builds of the libraries are installed (scripts/build-win-deps); nothing of the host's
# libraries, headers or pkg-config files may leak in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT OSTREL_WIN_DEPS AND DEFINED ENV{OSTREL_WIN_DEPS})
  set(OSTREL_WIN_DEPS $ENV{OSTREL_WIN_DEPS})
endif()
# try_compile projects see the toolchain file again, without the cache: pass it on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WIN_DEPS)
set(ENV{OSTREL_WIN_DEPS} "${OSTREL_WIN_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${OSTREL_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${OSTREL_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One executable that needs no runtime DLL of the compiler's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# The test programs run through wine (see scripts/wine-env).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
