# The suite's version and the commit the build is configured from, in the
# generated header suite_version.h (SUITE_VERSION, SUITE_COMMIT). Outside a
# git checkout of this tree the commit is "unknown". A commit, checkout or
# merge in the checkout configures the build again, so the commit stays true.
set(SUITE_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE suite_git_top RESULT_VARIABLE suite_git_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only this tree's own checkout counts, not a repository it was unpacked in.
  if(suite_git_rc EQUAL 0)
    get_filename_component(suite_git_top "${suite_git_top}" REALPATH)
    get_filename_component(suite_source_top "${CMAKE_SOURCE_DIR}" REALPATH)
  endif()
  if(suite_git_rc EQUAL 0 AND suite_git_top STREQUAL suite_source_top)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE suite_git_commit RESULT_VARIABLE suite_git_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(suite_git_rc EQUAL 0 AND suite_git_commit)
      set(SUITE_COMMIT ${suite_git_commit})
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE suite_git_log RESULT_VARIABLE suite_git_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(suite_git_rc EQUAL 0)
      get_filename_component(suite_git_log "${suite_git_log}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      if(EXISTS "${suite_git_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${suite_git_log}")
      endif()
    endif()
  endif()
endif()
set(SUITE_VERSION ${PROJECT_VERSION})
set(SUITE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/suite_version.h.in ${SUITE_GENERATED_DIR}/suite_version.h @ONLY)
