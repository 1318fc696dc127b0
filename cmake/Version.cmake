# The version and commit the binary reports, as generated/version.h.

# Release: the version the binary reports, the install layout and the Debian package. The
# version lives only in project() above (semantic versioning); everything below reads it.

# The commit is read when CMake configures, and only from a checkout whose top is this source
# tree: a source archive unpacked inside some other repository must not report that one's.
set(TARNWICK_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --absolute-git-dir
                          --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE git_result
                  OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_result EQUAL 0)
    string(REPLACE "\n" ";" git_out "${git_out}")
    list(GET git_out 0 git_top)
    list(GET git_out 1 git_dir)
    list(GET git_out 2 git_commit)
    file(REAL_PATH "${CMAKE_SOURCE_DIR}" source_real)
    file(REAL_PATH "${git_top}" git_top_real)
    if(git_top_real STREQUAL source_real)
      set(TARNWICK_COMMIT "${git_commit}")
      # The reflog grows at every commit and checkout: configuring again then keeps the commit
      # a binary reports the one it was built from.
      if(EXISTS "${git_dir}/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/version.h @ONLY CONTENT [=[
// Made by CMake from the project's version and the checkout's commit; not to be edited.
#pragma once
#define TARNWICK_VERSION "@PROJECT_VERSION@"
#define TARNWICK_COMMIT "@TARNWICK_COMMIT@"
]=])
target_include_directories(tarnwick_app PRIVATE ${CMAKE_BINARY_DIR}/generated)
