# Test helpers shared by every folder.
#
# suite_add_unit_test(<target> SOURCES ... LIBS ... LABEL <subsystem>)
#   A GoogleTest program discovered case by case, labelled "<subsystem>-unit"
#   (ctest -L matches labels as regular expressions: -L <subsystem> and -L unit
#   both select it; one label, because discovered tests take one value each).
#
# suite_add_e2e_test(<target> SOURCES ... LIBS ... LABEL <subsystem> [PROCESSORS n])
#   A GoogleTest program that runs the real programs (under mpiexec) and checks
#   their outputs; labelled "<subsystem>-e2e", run from its own working
#   directory, with PROCESSORS and a TIMEOUT. Cases of test suites whose
#   names end in "ProcessCounts" are left to suite_add_mpi_cases.
#
# suite_add_mpi_cases(<target> CASE <gtest filter> PROCESSES <n>... LABEL <subsystem>)
#   One test per process count n of the cases the filter selects in an e2e
#   program (suite names ending in "ProcessCounts"): "<filter>/np<n>" (a
#   trailing ".*" of the filter left out of the name), with
#   PROCESSORS n (1 for a count of 0, a run without the launcher) and
#   SUITE_TEST_PROCESSES=n, which the case reads with scenetest::testProcesses.
#   The programs run under the launcher of FindMPI with its flags
#   (MPIEXEC_EXECUTABLE, MPIEXEC_NUMPROC_FLAG, MPIEXEC_PREFLAGS), through
#   scenetest::mpiexec.
#
# Every test sees ORVELAN_ENV pointing at the shipped environment unless the
# caller's environment already sets it.

# MPIEXEC_PREFLAGS is a list; the test support puts it on the command line.
string(JOIN " " SUITE_MPIEXEC_PREFLAGS_TEXT ${MPIEXEC_PREFLAGS})

if(DEFINED ENV{ORVELAN_ENV})
  set(SUITE_TEST_ENV_DIR $ENV{ORVELAN_ENV})
else()
  set(SUITE_TEST_ENV_DIR ${SUITE_SOURCE_ENV_DIR})
endif()

function(suite_add_unit_test target)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} suite_testsupport GTest::gtest GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${T_LABEL}-unit" ENVIRONMENT "ORVELAN_ENV=${SUITE_TEST_ENV_DIR}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

function(suite_add_e2e_test target)
  cmake_parse_arguments(T "" "LABEL;PROCESSORS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 3)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} suite_testsupport GTest::gtest GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(workdir ${CMAKE_BINARY_DIR}/testwork/${target})
  file(MAKE_DIRECTORY ${workdir})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${workdir}
    TEST_FILTER "-*ProcessCounts.*"
    PROPERTIES LABELS "${T_LABEL}-e2e" PROCESSORS ${T_PROCESSORS} TIMEOUT 300
               ENVIRONMENT "ORVELAN_ENV=${SUITE_TEST_ENV_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(suite_add_mpi_cases target)
  cmake_parse_arguments(T "" "CASE;LABEL" "PROCESSES" ${ARGN})
  foreach(np ${T_PROCESSES})
    string(REGEX REPLACE "\\.\\*$" "" base "${T_CASE}")
    set(name "${base}/np${np}")
    set(processors ${np})
    if(processors LESS 1)
      set(processors 1)
    endif()
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${T_CASE}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/testwork/${target})
    # The filter must select at least one case, and every one must pass.
    set_tests_properties(${name} PROPERTIES
      LABELS "${T_LABEL}-e2e" PROCESSORS ${processors} TIMEOUT 300
      ENVIRONMENT "ORVELAN_ENV=${SUITE_TEST_ENV_DIR};SUITE_TEST_PROCESSES=${np}"
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  endforeach()
endfunction()
