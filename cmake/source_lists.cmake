# Source files are listed by name. A listed file that the tree lacks fails the configure, and so
# does a source file in a listed folder that no list names: it would otherwise not be built, and
# its tests would silently not run.

# vorlenix_sources(<variable> BASE <folder> FILES <paths below the folder>...)
function(vorlenix_sources variable)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BASE" "FILES")
  set(paths)
  foreach(file IN LISTS ARG_FILES)
    set(path ${ARG_BASE}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is listed as a source file but does not exist")
    endif()
    list(APPEND paths ${path})
  endforeach()
  set(${variable} ${paths} PARENT_SCOPE)
endfunction()

# vorlenix_require_listed(PATTERNS <globbing expressions>... LISTED <paths>...)
function(vorlenix_require_listed)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "" "PATTERNS;LISTED")
  file(GLOB found ${ARG_PATTERNS})
  foreach(path IN LISTS found)
    if(NOT path IN_LIST ARG_LISTED)
      message(FATAL_ERROR "${path} is in no source list: add it to its list in CMake, or remove it")
    endif()
  endforeach()
endfunction()
