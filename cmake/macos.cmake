# What the macOS build (cmake/zig-macos.cmake) uses instead of the Linux packages: libSystem for crypto and
# keeping awake, Boost's headers and Boost.JSON and GoogleTest from their sources. Its programs are compiled and
# linked here, never run, so its tests are built but not registered.
include(${CMAKE_CURRENT_LIST_DIR}/boost-from-source.cmake)
find_package(Threads REQUIRED)
