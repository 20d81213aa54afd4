# The launcher executable: the process entry, the GTK 4 + WebKitGTK 6.0 shell backend and the
# embedded front end, built from ui/ and compressed into a generated table, with the page's half of
# the command bridge (ui/bridge) as a generated string.

set(VORLENIX_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VORLENIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The front-end settings are part of what the build of ui/ depends on.
file(CONFIGURE OUTPUT ${VORLENIX_GENERATED_DIR}/ui_build_settings.txt
  CONTENT "VORLENIX_VERSION=${VORLENIX_VERSION}\nVORLENIX_ICON_BASE_URL=${VORLENIX_ICON_BASE_URL}\n")

# The front end is always built from ui/: a checkout whose front end is missing or does not build
# fails the launcher's build with a message that says why (cmake/build_front_end.cmake). Globbed
# with CONFIGURE_DEPENDS so that files added later reconfigure the build.
find_program(NPM_EXECUTABLE npm)
file(GLOB_RECURSE VORLENIX_UI_SOURCES CONFIGURE_DEPENDS ${VORLENIX_UI_DIR}/src/* ${VORLENIX_UI_DIR}/bridge/*)
file(GLOB VORLENIX_UI_PROJECT_FILES CONFIGURE_DEPENDS
  ${VORLENIX_UI_DIR}/index.html ${VORLENIX_UI_DIR}/package.json ${VORLENIX_UI_DIR}/package-lock.json
  ${VORLENIX_UI_DIR}/vite.config.* ${VORLENIX_UI_DIR}/vite.bridge.config.* ${VORLENIX_UI_DIR}/tsconfig*.json)
# Each build folder gets its own output: presets differ in the settings baked into the bundle.
set(VORLENIX_UI_DIST ${VORLENIX_GENERATED_DIR}/ui-dist)
set(VORLENIX_PAGE_BRIDGE_DIR ${VORLENIX_GENERATED_DIR}/page-bridge)
add_custom_command(
  OUTPUT ${VORLENIX_UI_DIST}/index.html ${VORLENIX_PAGE_BRIDGE_DIR}/page-bridge.js
  COMMAND ${CMAKE_COMMAND}
    -DUI_DIR=${VORLENIX_UI_DIR} -DNPM=${NPM_EXECUTABLE}
    -DPAGE_OUT_DIR=${VORLENIX_UI_DIST} -DBRIDGE_OUT_DIR=${VORLENIX_PAGE_BRIDGE_DIR}
    -DVORLENIX_VERSION=${VORLENIX_VERSION} -DVORLENIX_ICON_BASE_URL=${VORLENIX_ICON_BASE_URL}
    -P ${CMAKE_SOURCE_DIR}/cmake/build_front_end.cmake
  DEPENDS ${VORLENIX_UI_SOURCES} ${VORLENIX_UI_PROJECT_FILES} ${VORLENIX_GENERATED_DIR}/ui_build_settings.txt
    ${CMAKE_SOURCE_DIR}/cmake/build_front_end.cmake
  COMMENT "Building the front end"
  VERBATIM)

add_custom_command(
  OUTPUT ${VORLENIX_GENERATED_DIR}/page_bridge_data.cpp
  COMMAND ${CMAKE_COMMAND}
    -DINPUT=${VORLENIX_PAGE_BRIDGE_DIR}/page-bridge.js -DOUTPUT=${VORLENIX_GENERATED_DIR}/page_bridge_data.cpp
    -DHEADER=platform/shell_gtk.h -DNAME=vl::platform::gtk::PAGE_BRIDGE_SCRIPT
    -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${VORLENIX_PAGE_BRIDGE_DIR}/page-bridge.js ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the page's half of the command bridge"
  VERBATIM)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(VORLENIX_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/window-icon.rgba)
add_custom_command(
  OUTPUT ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp
  COMMAND embed_assets --dist ${VORLENIX_UI_DIST} --icon ${VORLENIX_WINDOW_ICON}
    --out ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp
  DEPENDS embed_assets ${VORLENIX_UI_DIST}/index.html ${VORLENIX_WINDOW_ICON}
  COMMENT "Embedding the front end"
  VERBATIM)

# The process entry and the shell backend; WebKit's automation mode (driven by WebKitWebDriver) is
# compiled into test builds only.
vorlenix_sources(VORLENIX_LAUNCHER_SOURCES BASE ${CMAKE_SOURCE_DIR}/src FILES
  lib/main.cpp
  platform/shell_gtk.cpp platform/shell_gtk_bridge.cpp platform/shell_gtk_navigation.cpp
  platform/shell_gtk_replies.cpp platform/shell_gtk_scheme.cpp platform/shell_gtk_windows.cpp
  platform/shell_gtk_automation.cpp platform/shell_gtk_event_queue.cpp)
set(VORLENIX_LAUNCHER_BUILT_SOURCES ${VORLENIX_LAUNCHER_SOURCES})
if(NOT VORLENIX_BUILD_TESTS)
  list(REMOVE_ITEM VORLENIX_LAUNCHER_BUILT_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/shell_gtk_automation.cpp)
endif()
add_executable(vorlenix-launcher
  ${VORLENIX_LAUNCHER_BUILT_SOURCES}
  ${VORLENIX_GENERATED_DIR}/embedded_assets_data.cpp
  ${VORLENIX_GENERATED_DIR}/page_bridge_data.cpp)
target_compile_options(vorlenix-launcher PRIVATE -Wall -Wextra)
target_link_libraries(vorlenix-launcher PRIVATE vorlenix_core PkgConfig::GTK)
option(VORLENIX_WEB_INSPECTOR "Offer WebKit's inspector in the launcher's own windows (demo builds)" OFF)
if(VORLENIX_WEB_INSPECTOR)
  target_compile_definitions(vorlenix-launcher PRIVATE VORLENIX_WEB_INSPECTOR)
endif()
if(VORLENIX_BUILD_TESTS)
  target_compile_definitions(vorlenix-launcher PRIVATE VORLENIX_AUTOMATION)
endif()
