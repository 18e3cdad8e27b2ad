# varnok_test(NAME SOURCES... LIBS ...) builds one GoogleTest binary and
# registers its cases with CTest.
function(varnok_test name)
  if(NOT VARNOK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(env "VARNOK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VARNOK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # An empty LABELS value would swallow the next property name, so pass it
  # only when there is one.
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()
