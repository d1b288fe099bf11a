# For the cross builds (Windows, macOS), which cannot use Debian's Boost.JSON and GoogleTest libraries: Boost's
# headers only (Asio and Beast are header-only; Boost.JSON is compiled from its header-only source in one file),
# and the GoogleTest sources built with the cross compiler.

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
  set(PISTAVOLO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's libgtest-dev)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its project defines the GTest:: names the tests link to.
  add_subdirectory(${PISTAVOLO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
