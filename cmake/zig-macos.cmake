# Cross build for macOS 11 and later with Zig's clang (cmake/zig-macos/), on this Linux machine. The programs
# link only libSystem (the C library, kqueue, arc4random) with libc++ built in; no Apple framework is available
# here. PISTAVOLO_MACOS_ARCH chooses the processor: arm64 (Apple silicon, the default) or x86_64 (Intel).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)  # Darwin 20 is macOS 11
if(NOT PISTAVOLO_MACOS_ARCH)
  set(PISTAVOLO_MACOS_ARCH arm64)
endif()
# The compiler checks run in projects of their own, which need the choice passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PISTAVOLO_MACOS_ARCH)
if(PISTAVOLO_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(PISTAVOLO_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "PISTAVOLO_MACOS_ARCH is arm64 or x86_64, not ${PISTAVOLO_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PISTAVOLO_MACOS_ARCH})
# The target comes from the compiler; CMake must not add an -arch or -isysroot of its own.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-macos/zig-clang)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-macos/zig-clang++)
# On every command line, where ccache sees it too.
set(CMAKE_C_COMPILER_TARGET ${zig_arch}-macos.11.0)
set(CMAKE_CXX_COMPILER_TARGET ${zig_arch}-macos.11.0)
# CMake asks for these on Darwin; Debian's LLVM has both.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)
find_program(CMAKE_LIPO NAMES llvm-lipo llvm-lipo-14 REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

# Only what zig brings for the target; never the build machine's headers or libraries.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/zig-macos)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zig cannot write clang's precompiled headers.
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
