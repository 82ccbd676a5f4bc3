# worker_add_gtest(<name> SOURCES ... LIBS ... [LABELS label] [TIMEOUT s]
#                  [PROPERTIES prop value ...])
# One GoogleTest executable; each of its tests becomes a CTest test.
# PROPERTIES are further CTest properties of every test.
function(worker_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # gtest_discover_tests passes PROPERTIES on as one flat list: a second
  # label would be read as a property name.
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label per test executable, not ${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests may first have to start Wine (cross-built Windows tests).
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# State dir of the private RabbitMQ node that the CTest fixture `broker`
# (tests/support/broker) starts before, and stops after, the tests that need it.
set(WORKER_TEST_BROKER_DIR "${CMAKE_BINARY_DIR}/test-broker")

# worker_add_integration_gtest(<name> SOURCES ... LIBS ... [TIMEOUT s])
# A worker_add_gtest executable whose tests run against that node: label
# integration, fixture broker, WORKER_TEST_BROKER_DIR in their environment,
# linked with test_broker. Tests may run in parallel on the one node, so
# each uses its own uniquely named queues (test_broker::UniqueName).
function(worker_add_integration_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET test_broker)
    message(STATUS "${name}: no private broker on this system; left out")
    return()
  endif()
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  worker_add_gtest(${name}
    SOURCES ${ARG_SOURCES}
    LIBS test_broker ${ARG_LIBS}
    LABELS integration
    ${timeout}
    PROPERTIES
      FIXTURES_REQUIRED broker
      ENVIRONMENT "WORKER_TEST_BROKER_DIR=${WORKER_TEST_BROKER_DIR}")
endfunction()

# Adds every direct subdirectory of `dir` that has a CMakeLists.txt.
function(worker_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
