# What the Windows build uses instead of the Linux packages: no OpenSSL (CNG instead), Boost's headers only
# (Asio and Beast are header-only; Boost.JSON is compiled from its header-only source in one file), and the
# GoogleTest sources built with the cross compiler.

# Windows 10 and later; windows.h without winsock.h, which would clash with Asio's winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# g++ on mingw warns about every Asio handler that passes through a function pointer cast.
add_compile_options(-Wno-cast-function-type)
# Big Beast files exceed the object format's default section limit.
add_compile_options(-Wa,-mbig-obj)

# The Boost headers seen through a folder of their own, so that /usr/include itself never joins the path.
set(PISTAVOLO_BOOST_HEADERS /usr/include/boost CACHE PATH "Folder of the Boost headers (boost/)")
set(boost_staging ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${boost_staging})
file(CREATE_LINK ${PISTAVOLO_BOOST_HEADERS} ${boost_staging}/boost SYMBOLIC)
add_library(pistavolo_boost_headers INTERFACE)
target_include_directories(pistavolo_boost_headers SYSTEM INTERFACE ${boost_staging})
target_compile_definitions(pistavolo_boost_headers INTERFACE BOOST_ALL_NO_LIB)
add_library(Boost::headers ALIAS pistavolo_boost_headers)

add_library(pistavolo_boost_json STATIC ${PROJECT_SOURCE_DIR}/src/common/boost_json.cpp)
target_link_libraries(pistavolo_boost_json PUBLIC pistavolo_boost_headers)
add_library(Boost::json ALIAS pistavolo_boost_json)


if(PISTAVOLO_TESTS)
  # Test programs run under Wine, each in a prefix prepared by the script.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine/run)
  set(PISTAVOLO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's libgtest-dev)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its project defines the GTest:: names the tests link to.
  add_subdirectory(${PISTAVOLO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows-resources.cmake)
