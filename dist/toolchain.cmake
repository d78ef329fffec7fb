# The carried launcher: clang for LAUNCHER_TARGET (x86_64-linux-gnu, aarch64-linux-gnu or
# arm-linux-gnueabihf) against CMAKE_SYSROOT, a sysroot of Debian 11's packages, so that the
# binary asks for no newer glibc than Debian 11's headers do; libstdc++ and libgcc linked in, so
# that it asks for neither.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${LAUNCHER_TARGET}")
# Clang 19, which Debian 12 and 13 both have, and which protects AArch64's stack against clashes,
# as Debian 12's clang 14 does not.
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET "${LAUNCHER_TARGET}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_TARGET)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${LAUNCHER_TARGET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  # Quoted: the flags are a command line, and the folder's path may hold a space.
  set(CMAKE_CXX_FLAGS_INIT "-include \"${CMAKE_CURRENT_LIST_DIR}/armhf-fcntl.h\"")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=lld -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--strip-all")
