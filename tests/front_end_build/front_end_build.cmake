# Checks of the build itself: the front end's build step fails with a clear message when the
# front end is missing or does not build.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME build.front_end
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/front_end_build/front_end_build.test.mjs)
set_tests_properties(build.front_end PROPERTIES
  LABELS build
  TIMEOUT 300
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};NPM=${NPM_EXECUTABLE};VORLENIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORLENIX_BUILD_SCRATCH=${CMAKE_BINARY_DIR}/test-scratch/build"
  ENVIRONMENT_MODIFICATION "${VORLENIX_NODE_TEST_PATH}")
