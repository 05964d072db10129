# The web interface: ui/ is bundled with esbuild into ui/dist and turned into a
# C++ table of brotli-compressed files (target penvik_assets). Rebuilt whenever
# a file under ui/ or one of the two generators changes.
find_program(NODE_EXECUTABLE node REQUIRED)

file(GLOB_RECURSE PENVIK_UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/*.html ${CMAKE_SOURCE_DIR}/ui/*.js ${CMAKE_SOURCE_DIR}/ui/*.mjs
  ${CMAKE_SOURCE_DIR}/ui/*.css ${CMAKE_SOURCE_DIR}/ui/*.json ${CMAKE_SOURCE_DIR}/ui/*.txt
  ${CMAKE_SOURCE_DIR}/ui/*.woff2 ${CMAKE_SOURCE_DIR}/ui/*.woff ${CMAKE_SOURCE_DIR}/ui/*.svg
  ${CMAKE_SOURCE_DIR}/ui/*.png)
list(FILTER PENVIK_UI_SOURCES EXCLUDE REGEX "/ui/(dist|test|shared/fonts)/")

set(PENVIK_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${PENVIK_ASSETS_CPP}
  COMMAND ${NODE_EXECUTABLE} tools/build-fonts.mjs
  COMMAND ${NODE_EXECUTABLE} tools/build-ui.mjs
  COMMAND ${NODE_EXECUTABLE} tools/gen-assets.mjs ui/dist ${PENVIK_ASSETS_CPP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${PENVIK_UI_SOURCES} ${CMAKE_SOURCE_DIR}/tools/build-ui.mjs
          ${CMAKE_SOURCE_DIR}/tools/build-fonts.mjs ${CMAKE_SOURCE_DIR}/tools/font-cmap-bake.py
          ${CMAKE_SOURCE_DIR}/tools/gen-assets.mjs ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Building the web interface and its asset table"
  VERBATIM)

add_library(penvik_assets STATIC ${PENVIK_ASSETS_CPP})
target_include_directories(penvik_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
