# Builds the front end from ui/ (run with cmake -P by the launcher's build): the page into
# PAGE_OUT_DIR and the page's half of the command bridge into BRIDGE_OUT_DIR. The launcher embeds
# both, so any problem here fails the launcher's build with a message that says what to do.
#
#   cmake -DUI_DIR=... -DNPM=... -DPAGE_OUT_DIR=... -DBRIDGE_OUT_DIR=...
#         -DVORLENIX_VERSION=... -DVORLENIX_ICON_BASE_URL=... -P build_front_end.cmake
cmake_minimum_required(VERSION 3.25)

function(front_end_failure reason)
  message(FATAL_ERROR "The front end cannot be built: ${reason}\n"
    "The launcher embeds the front end built from ${UI_DIR} and is not built without it.")
endfunction()

foreach(file index.html package.json package-lock.json src/main.tsx bridge/main.ts)
  if(NOT EXISTS "${UI_DIR}/${file}")
    front_end_failure("${UI_DIR}/${file} is missing.")
  endif()
endforeach()
if(NOT NPM OR NOT EXISTS "${NPM}")
  front_end_failure("npm was not found; run scripts/setup.sh (it installs Node.js and the front end's packages).")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules/.package-lock.json")
  front_end_failure("its packages are not installed in ${UI_DIR}/node_modules; run scripts/setup.sh.")
endif()

foreach(step
    "build;--;--outDir;${PAGE_OUT_DIR};--emptyOutDir"
    "build:bridge;--;--outDir;${BRIDGE_OUT_DIR};--emptyOutDir")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
      VORLENIX_VERSION=${VORLENIX_VERSION}
      VORLENIX_ICON_BASE_URL=${VORLENIX_ICON_BASE_URL}
      ${NPM} run ${step}
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(GET step 0 script)
    front_end_failure("`npm run ${script}` in ${UI_DIR} failed (${result}); its errors are above.")
  endif()
endforeach()
