# End-to-end tests: each tests/e2e/*.test.mjs drives the real launcher window (Xvfb,
# WebKitWebDriver, the launcher in automation mode) with Node's test runner. Their npm packages
# come from scripts/setup.sh.
# When scripts/setup.sh has installed the project's own Node.js (the machine's does not fit the
# front end's tools), it runs these tests and comes first on their PATH, for the node processes that
# they start; the demo and build checks take it too.
set(VORLENIX_PROJECT_NODE_BIN ${PROJECT_SOURCE_DIR}/scripts/node/node_modules/.bin)
set(VORLENIX_NODE_TEST_PATH "")
if(EXISTS ${VORLENIX_PROJECT_NODE_BIN}/node)
  set(NODE_EXECUTABLE ${VORLENIX_PROJECT_NODE_BIN}/node CACHE FILEPATH "Node.js for the tests" FORCE)
  set(VORLENIX_NODE_TEST_PATH "PATH=path_list_prepend:${VORLENIX_PROJECT_NODE_BIN}")
elseif(NODE_EXECUTABLE MATCHES "^${VORLENIX_PROJECT_NODE_BIN}/")
  unset(NODE_EXECUTABLE CACHE)
endif()
find_program(NODE_EXECUTABLE node REQUIRED)
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/node_modules/selenium-webdriver)
  message(WARNING "tests/e2e has no node_modules: run scripts/setup.sh before the end-to-end tests")
endif()

vorlenix_sources(VORLENIX_E2E_TESTS BASE ${CMAKE_CURRENT_SOURCE_DIR}/e2e FILES
  app_origin.test.mjs application_flow.test.mjs harness_start.test.mjs sign_in.test.mjs smoke.test.mjs
  keyboard_focus.test.mjs long_texts.test.mjs window_shell.test.mjs)
vorlenix_require_listed(PATTERNS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.mjs LISTED ${VORLENIX_E2E_TESTS})
foreach(test_file IN LISTS VORLENIX_E2E_TESTS)
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME e2e.${test_name}
    COMMAND ${NODE_EXECUTABLE} --test ${test_file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e.${test_name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    PROCESSORS 2
    ENVIRONMENT "VORLENIX_LAUNCHER=$<TARGET_FILE:vorlenix-launcher>;VORLENIX_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts;VORLENIX_E2E_SCRATCH=${CMAKE_BINARY_DIR}/test-scratch/e2e;VORLENIX_E2E_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ENVIRONMENT_MODIFICATION "${VORLENIX_NODE_TEST_PATH}")
  # Tests that serve the fake web service or the bucket listen on the fixed ports that the build's
  # settings name, so they must not run at the same time as each other.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_file})
  file(READ ${test_file} test_text)
  if(test_text MATCHES "from './(fixtures|fake_service)\\.mjs'")
    set_tests_properties(e2e.${test_name} PROPERTIES RESOURCE_LOCK e2e-ports)
  endif()
endforeach()
