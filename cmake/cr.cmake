# cr_library(NAME name SOURCES ... DEPS ...): the library target cr_<name>, alias cr::<name>,
# whose headers are included from the repository root ("db/db.h").
function(cr_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(cr_${ARG_NAME} ${ARG_SOURCES})
  add_library(cr::${ARG_NAME} ALIAS cr_${ARG_NAME})
  target_include_directories(cr_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(cr_${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# cr_whole_library(NAME name SOURCES ... DEPS ...): like cr_library, for a library that registers
# itself from a static initialiser (a database driver). Nothing references such code, so the
# linker would drop it from a plain static library: consumers of cr::<name> link it whole.
function(cr_whole_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(cr_${ARG_NAME}_objects STATIC ${ARG_SOURCES})
  target_include_directories(cr_${ARG_NAME}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(cr_${ARG_NAME}_objects PUBLIC ${ARG_DEPS})
  add_library(cr_${ARG_NAME} INTERFACE)
  add_library(cr::${ARG_NAME} ALIAS cr_${ARG_NAME})
  target_link_libraries(cr_${ARG_NAME} INTERFACE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,cr_${ARG_NAME}_objects>")
endfunction()

# cr_test(NAME name SOURCES ... DEPS ... [STACK] [LABELS ...]): a GoogleTest binary run by CTest.
# STACK makes the test require the fixture that starts the real MariaDB and Kafka; the
# test then finds their addresses in the file named by the environment variable CR_STACK_ENV.
function(cr_test)
  if(NOT CR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "STACK" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_STACK)
    set_tests_properties(${ARG_NAME} PROPERTIES
      FIXTURES_REQUIRED stack
      LABELS "integration;${ARG_LABELS}"
      ENVIRONMENT "CR_STACK_ENV=${CR_STACK_DIR}/stack.env;CR_STACK_DIR=${CR_STACK_DIR};CR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Scratch folder of the test stack for this build tree.
set(CR_STACK_DIR ${PROJECT_BINARY_DIR}/stack)
