# The Windows resources of both executables, from src/windows/pistavolo.rc: the manifest, the brand icon and
# the version information from the project's one version number. The icon is made here from the brand image
# (rsvg-convert, then icotool from icoutils) and left at the top of the build folder, where the installer
# finds it too.
enable_language(RC)

set(PISTAVOLO_COMPANY "Pistavolo")
set(PISTAVOLO_COPYRIGHT "© 2026 Pistavolo")
set(PISTAVOLO_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(resources ${CMAKE_BINARY_DIR}/windows-resources)
set(PISTAVOLO_MANIFEST_FILE ${resources}/pistavolo.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/pistavolo.manifest.in ${PISTAVOLO_MANIFEST_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/version.h.in ${resources}/pistavolo_version.h @ONLY)

find_program(PISTAVOLO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PISTAVOLO_ICOTOOL icotool REQUIRED)
set(PISTAVOLO_ICON ${CMAKE_BINARY_DIR}/pistavolo.ico)
set(brand_image ${PROJECT_SOURCE_DIR}/brand/pistavolo-brand.svg)
# The sizes Windows asks for at 100 to 200 % scale; the largest is stored as PNG, as Windows expects.
set(icon_sizes 16 20 24 32 40 48 64 128)
set(icon_commands)
set(icon_images)
foreach(size ${icon_sizes} 256)
  set(image ${resources}/icon-${size}.png)
  list(APPEND icon_commands COMMAND ${PISTAVOLO_RSVG_CONVERT} -w ${size} -h ${size} -o ${image} ${brand_image})
endforeach()
foreach(size ${icon_sizes})
  list(APPEND icon_images ${resources}/icon-${size}.png)
endforeach()
add_custom_command(OUTPUT ${PISTAVOLO_ICON}
  ${icon_commands}
  COMMAND ${PISTAVOLO_ICOTOOL} -c -o ${PISTAVOLO_ICON} ${icon_images} -r ${resources}/icon-256.png
  DEPENDS ${brand_image}
  COMMENT "Making the brand icon pistavolo.ico"
  VERBATIM)
add_custom_target(pistavolo_icon DEPENDS ${PISTAVOLO_ICON})

# Adds the resources to an executable; `bridge` gives the standalone bridge its own description.
function(pistavolo_windows_resources target kind)
  set(rc ${PROJECT_SOURCE_DIR}/src/windows/pistavolo.rc)
  target_sources(${target} PRIVATE ${rc})
  # The icon and the manifest are read by windres, which cannot tell the build about them.
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
    ${PISTAVOLO_ICON} ${PISTAVOLO_MANIFEST_FILE} ${resources}/pistavolo_version.h)
  target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${resources};${CMAKE_BINARY_DIR}>)
  if(kind STREQUAL "bridge")
    target_compile_definitions(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:PISTAVOLO_BRIDGE>)
  endif()
  add_dependencies(${target} pistavolo_icon)
endfunction()
