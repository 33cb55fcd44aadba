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
#   directory, with PROCESSORS and a TIMEOUT.
#
# Every test sees ORVELAN_ENV pointing at the shipped environment unless the
# caller's environment already sets it.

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
    PROPERTIES LABELS "${T_LABEL}-e2e" PROCESSORS ${T_PROCESSORS} TIMEOUT 300
               ENVIRONMENT "ORVELAN_ENV=${SUITE_TEST_ENV_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
