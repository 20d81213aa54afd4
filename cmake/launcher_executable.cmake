# The launcher executable: the process entry, the GTK 4 + WebKitGTK 6.0 shell backend and the
# embedded front end, built from ui/ and compressed into a generated table.

set(VORLENIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VORLENIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The front-end settings are part of what the build of ui/ depends on.
file(CONFIGURE OUTPUT ${VORLENIX_GENERATED_DIR}/ui_build_settings.txt
  CONTENT "VORLENIX_VERSION=${VORLENIX_VERSION}\nVORLENIX_ICON_BASE_URL=${VORLENIX_ICON_BASE_URL}\n")

# Globbed with CONFIGURE_DEPENDS so that a front end appearing later reconfigures the build.
file(GLOB VORLENIX_UI_ENTRY CONFIGURE_DEPENDS ${VORLENIX_UI_DIR}/index.html)
if(VORLENIX_UI_ENTRY AND EXISTS ${VORLENIX_UI_DIR}/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE VORLENIX_UI_SOURCES CONFIGURE_DEPENDS ${VORLENIX_UI_DIR}/src/*)
  file(GLOB VORLENIX_UI_PROJECT_FILES CONFIGURE_DEPENDS
    ${VORLENIX_UI_DIR}/index.html ${VORLENIX_UI_DIR}/package.json ${VORLENIX_UI_DIR}/package-lock.json
    ${VORLENIX_UI_DIR}/vite.config.* ${VORLENIX_UI_DIR}/tsconfig*.json)
  # Each build folder gets its own output: presets differ in the settings baked into the bundle.
  set(VORLENIX_UI_DIST ${VORLENIX_GENERATED_DIR}/ui-dist)
  add_custom_command(
    OUTPUT ${VORLENIX_UI_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E env
      VORLENIX_VERSION=${VORLENIX_VERSION}
      VORLENIX_ICON_BASE_URL=${VORLENIX_ICON_BASE_URL}
      ${NPM_EXECUTABLE} run build -- --outDir ${VORLENIX_UI_DIST} --emptyOutDir
    WORKING_DIRECTORY ${VORLENIX_UI_DIR}
    DEPENDS ${VORLENIX_UI_SOURCES} ${VORLENIX_UI_PROJECT_FILES} ${VORLENIX_GENERATED_DIR}/ui_build_settings.txt
    COMMENT "Building the front end"
    VERBATIM)
  set(VORLENIX_UI_DIST_DEPENDS ${VORLENIX_UI_DIST}/index.html)
elseif(EXISTS ${VORLENIX_UI_DIR}/dist/index.html)
  # A prebuilt front end without its sources: embed it as it is.
  set(VORLENIX_UI_DIST ${VORLENIX_UI_DIR}/dist)
  file(GLOB_RECURSE VORLENIX_UI_DIST_DEPENDS CONFIGURE_DEPENDS ${VORLENIX_UI_DIST}/*)
else()
  # No front end in the tree: a minimal page keeps the executable buildable and testable.
  set(VORLENIX_UI_DIST ${CMAKE_BINARY_DIR}/ui-fallback/dist)
  file(CONFIGURE OUTPUT ${VORLENIX_UI_DIST}/index.html CONTENT [[<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Vorlenix Launcher</title>
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
]])
  set(VORLENIX_UI_DIST_DEPENDS ${VORLENIX_UI_DIST}/index.html)
endif()

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(VORLENIX_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/window-icon.rgba)
add_custom_command(
  OUTPUT ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp
  COMMAND embed_assets --dist ${VORLENIX_UI_DIST} --icon ${VORLENIX_WINDOW_ICON}
    --out ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp
  DEPENDS embed_assets ${VORLENIX_UI_DIST_DEPENDS} ${VORLENIX_WINDOW_ICON}
  COMMENT "Embedding the front end"
  VERBATIM)

file(GLOB VORLENIX_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/shell_gtk*.cpp)
add_executable(vorlenix-launcher
  ${CMAKE_SOURCE_DIR}/src/lib/main.cpp
  ${VORLENIX_SHELL_GTK_SOURCES}
  ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp)
target_compile_options(vorlenix-launcher PRIVATE -Wall -Wextra)
target_link_libraries(vorlenix-launcher PRIVATE vorlenix_core PkgConfig::GTK)
option(VORLENIX_WEB_INSPECTOR "Offer WebKit's inspector in the launcher's own windows (demo builds)" OFF)
if(VORLENIX_WEB_INSPECTOR)
  target_compile_definitions(vorlenix-launcher PRIVATE VORLENIX_WEB_INSPECTOR)
endif()
if(VORLENIX_BUILD_TESTS)
  # WebKit's automation mode (driven by WebKitWebDriver) is compiled into test builds only.
  target_compile_definitions(vorlenix-launcher PRIVATE VORLENIX_AUTOMATION)
endif()
