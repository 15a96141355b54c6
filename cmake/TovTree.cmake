# Helpers for the source tree's CMakeLists files.

# tov_add_subdirectories(): adds every folder beside the calling CMakeLists.txt
# that has a CMakeLists.txt of its own, so a new suite, peer, benchmark or fuzz
# target is built by adding its folder alone.
function(tov_add_subdirectories)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${entries})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The trace vocabulary (host/trace/tov_trace_ids.h): levels, module ids and
# message ids. Header only, with no library behind it, so linking it adds an
# include folder and nothing else.
add_library(tov_trace_ids INTERFACE)
target_include_directories(tov_trace_ids INTERFACE ${PROJECT_SOURCE_DIR}/host/trace)
