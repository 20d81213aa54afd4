# The demo command (scripts/demo.sh) run as a user runs it, against the launcher of this build in a
# virtual X server (scripts/demo/demo_command.test.mjs). Its peers listen on the build's loopback
# ports, which the end-to-end tests of the fake service and bucket share.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME demo.command
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/demo_command.test.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(demo.command PROPERTIES
  LABELS "e2e;demo"
  TIMEOUT 300
  PROCESSORS 2
  RESOURCE_LOCK e2e-ports
  ENVIRONMENT "VORLENIX_DEMO_TEST_BUILD=${CMAKE_BINARY_DIR};VORLENIX_DEMO_TEST_SCRATCH=${CMAKE_BINARY_DIR}/test-scratch/demo"
  ENVIRONMENT_MODIFICATION "${VORLENIX_NODE_TEST_PATH}")
