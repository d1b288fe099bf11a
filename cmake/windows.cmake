# What the Windows build uses instead of the Linux packages: CNG for crypto, Boost's headers and Boost.JSON and
# GoogleTest from their sources.

# Windows 10 and later; windows.h without winsock.h, which would clash with Asio's winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# g++ on mingw warns about every Asio handler that passes through a function pointer cast.
add_compile_options(-Wno-cast-function-type)
# Big Beast files exceed the object format's default section limit.
add_compile_options(-Wa,-mbig-obj)

include(${CMAKE_CURRENT_LIST_DIR}/boost-from-source.cmake)
if(PISTAVOLO_TESTS)
  # Test programs run under Wine, each in a prefix prepared by the script.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine/run)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows-resources.cmake)
