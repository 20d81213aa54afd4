# Fails when a pattern of a test set matches no test of the given gtest executables: a renamed
# test would otherwise leave the set unnoticed.
#   cmake -DPATTERNS=<a:b:...> -DEXECUTABLES=<path:path:...> -P check_test_set.cmake
string(REPLACE ":" ";" patterns "${PATTERNS}")
string(REPLACE ":" ";" executables "${EXECUTABLES}")
set(unmatched)
foreach(pattern IN LISTS patterns)
  set(matched FALSE)
  foreach(executable IN LISTS executables)
    execute_process(COMMAND ${executable} --gtest_list_tests "--gtest_filter=${pattern}"
      OUTPUT_VARIABLE listed RESULT_VARIABLE status TIMEOUT 60)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${executable} could not list its tests (${status})")
    endif()
    # Test names are the indented lines below their suite's.
    if(listed MATCHES "\n  [^ ]")
      set(matched TRUE)
      break()
    endif()
  endforeach()
  if(NOT matched)
    list(APPEND unmatched ${pattern})
  endif()
endforeach()
if(unmatched)
  message(FATAL_ERROR "These patterns of the test set match no test: ${unmatched}")
endif()
