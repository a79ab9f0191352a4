# Where installed libraries put their parts, relative to the install prefix. Headers keep their
# repository paths under CR_INSTALL_INCLUDEDIR ("db/db.h").
set(CR_INSTALL_INCLUDEDIR include/create-room)
# Archives, CMake and pkg-config files go in the multiarch folder (lib/x86_64-linux-gnu), where
# Debian keeps libraries and where CMake and pkg-config look; plain lib where the toolchain names
# no architecture.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CR_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(CR_INSTALL_LIBDIR lib)
endif()
set(CR_INSTALL_CMAKEDIR ${CR_INSTALL_LIBDIR}/cmake/CreateRoomLibs)
# The libraries installed for other services (filled by cr_library ... INSTALL); for each,
# CR_LIBRARY_<name>_USES (the installed libraries it uses) and CR_LIBRARY_<name>_EXTERNAL (the
# other targets it links).
set_property(GLOBAL PROPERTY CR_INSTALLED_LIBRARIES "")

# How a consumer's pkg-config finds each external target the installed libraries link (named by
# the target as a C identifier: fmt::fmt is fmt__fmt).
set(CR_PC_REQUIRES_fmt__fmt fmt)
set(CR_PC_REQUIRES_PkgConfig__MARIADB libmariadb)
set(CR_PC_REQUIRES_PkgConfig__ODBC odbc)
set(CR_PC_LIBS_Threads__Threads -pthread)

# Settings every library target shares: the C++ standard its headers need, and headers included
# from the repository root in the build tree and from CR_INSTALL_INCLUDEDIR once installed.
function(cr_library_settings target scope)
  target_compile_features(${target} ${scope} cxx_std_23)
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CR_INSTALL_INCLUDEDIR}>)
endfunction()

# Installs the library `name` (its targets, the headers of the calling folder other than tests',
# its exported CMake targets, file cr_<name>-targets.cmake, and its pkg-config file
# createroom-<name>.pc) in the "dev" component. `LINK` names the archive linked for it, whole
# when WHOLE is given.
function(cr_install_library name)
  cmake_parse_arguments(ARG "WHOLE" "LINK" "TARGETS;DEPS" ${ARGN})
  install(TARGETS ${ARG_TARGETS} EXPORT cr_${name}
    ARCHIVE DESTINATION ${CR_INSTALL_LIBDIR} COMPONENT dev)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "_test\\.h$")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  install(FILES ${headers} DESTINATION ${CR_INSTALL_INCLUDEDIR}/${folder} COMPONENT dev)
  install(EXPORT cr_${name} NAMESPACE cr:: FILE cr_${name}-targets.cmake
    DESTINATION ${CR_INSTALL_CMAKEDIR} COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY CR_INSTALLED_LIBRARIES ${name})

  set(uses "")
  set(external "")
  set(requires "")
  set(libs "")
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^cr::(.+)$")
      list(APPEND uses ${CMAKE_MATCH_1})
      list(APPEND requires createroom-${CMAKE_MATCH_1})
    else()
      list(APPEND external ${dep})
      string(MAKE_C_IDENTIFIER ${dep} id)
      if(DEFINED CR_PC_REQUIRES_${id})
        list(APPEND requires ${CR_PC_REQUIRES_${id}})
      elseif(DEFINED CR_PC_LIBS_${id})
        list(APPEND libs ${CR_PC_LIBS_${id}})
      else()
        message(FATAL_ERROR "cr_install_library(${name}): no pkg-config form known for ${dep}")
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY CR_LIBRARY_${name}_USES ${uses})
  set_property(GLOBAL PROPERTY CR_LIBRARY_${name}_EXTERNAL ${external})
  if(ARG_WHOLE)
    # One token: a build that takes the flags apart (CMake's pkg_check_modules IMPORTED_TARGET
    # keeps each -l apart from the -Wl flags around it) still links the archive whole.
    set(link "-Wl,--whole-archive,\${libdir}/lib${ARG_LINK}.a,--no-whole-archive")
  else()
    set(link "-l${ARG_LINK}")
  endif()
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  # The prefix from the .pc file's own folder, so that an unpacked tree works too.
  file(RELATIVE_PATH up /${CR_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" up "${up}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/createroom-${name}.pc
"prefix=\${pcfiledir}/${up}
includedir=\${prefix}/${CR_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CR_INSTALL_LIBDIR}

Name: createroom-${name}
Description: create-room library ${name}
Version: ${CR_PACKAGE_VERSION}
Requires: ${requires}
Cflags: -std=c++23 -I\${includedir}
Libs: -L\${libdir} ${link} ${libs}
")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/createroom-${name}.pc
    DESTINATION ${CR_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# cr_library(NAME name SOURCES ... DEPS ... [INSTALL]): the library target cr_<name>, alias
# cr::<name>, whose headers are included from the repository root ("db/db.h"). INSTALL makes it
# part of the installed libraries (component <name> of the CreateRoomLibs package, target
# cr::<name> there too).
function(cr_library)
  cmake_parse_arguments(ARG "INSTALL" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(cr_${ARG_NAME} ${ARG_SOURCES})
  add_library(cr::${ARG_NAME} ALIAS cr_${ARG_NAME})
  cr_library_settings(cr_${ARG_NAME} PUBLIC)
  target_link_libraries(cr_${ARG_NAME} PUBLIC ${ARG_DEPS})
  if(ARG_INSTALL)
    set_target_properties(cr_${ARG_NAME} PROPERTIES EXPORT_NAME ${ARG_NAME})
    cr_install_library(${ARG_NAME} TARGETS cr_${ARG_NAME} DEPS ${ARG_DEPS} LINK cr_${ARG_NAME})
  endif()
endfunction()

# cr_whole_library(NAME name SOURCES ... DEPS ... [INSTALL]): like cr_library, for a library that
# registers itself from a static initialiser (a database driver). Nothing references such code, so
# the linker would drop it from a plain static library: consumers of cr::<name> link it whole.
function(cr_whole_library)
  cmake_parse_arguments(ARG "INSTALL" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(cr_${ARG_NAME}_objects STATIC ${ARG_SOURCES})
  cr_library_settings(cr_${ARG_NAME}_objects PUBLIC)
  target_link_libraries(cr_${ARG_NAME}_objects PUBLIC ${ARG_DEPS})
  add_library(cr_${ARG_NAME} INTERFACE)
  add_library(cr::${ARG_NAME} ALIAS cr_${ARG_NAME})
  cr_library_settings(cr_${ARG_NAME} INTERFACE)
  # An export does not rename targets inside $<LINK_LIBRARY>: the installed form names the
  # imported target itself.
  target_link_libraries(cr_${ARG_NAME} INTERFACE
    "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,cr_${ARG_NAME}_objects>>"
    "$<INSTALL_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,cr::${ARG_NAME}_objects>>")
  if(ARG_INSTALL)
    set_target_properties(cr_${ARG_NAME}_objects PROPERTIES EXPORT_NAME ${ARG_NAME}_objects)
    set_target_properties(cr_${ARG_NAME} PROPERTIES EXPORT_NAME ${ARG_NAME})
    cr_install_library(${ARG_NAME} TARGETS cr_${ARG_NAME}_objects cr_${ARG_NAME}
      DEPS ${ARG_DEPS} LINK cr_${ARG_NAME}_objects WHOLE)
  endif()
endfunction()

# cr_test(NAME name SOURCES ... DEPS ... [STACK] [LABELS ...]): a GoogleTest binary run by CTest.
# STACK makes the test require the fixture that starts the real MariaDB and Kafka; the
# test then finds their addresses in the file named by the environment variable CR_STACK_ENV.
function(cr_test)
  if(NOT CR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "STACK" "NAME;TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # SHARDS n splits a long binary into n CTest tests that run side by side, each taking its share
  # of the binary's tests through GoogleTest's sharding variables.
  set(tests ${ARG_NAME})
  if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
    set(tests "")
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${ARG_NAME}_shard${i} COMMAND ${ARG_NAME})
      set_tests_properties(${ARG_NAME}_shard${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${ARG_NAME}_shard${i})
    endforeach()
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_STACK)
    foreach(test IN LISTS tests)
      get_test_property(${test} ENVIRONMENT shard_env)
      if(NOT shard_env)
        set(shard_env "")
      endif()
      set_tests_properties(${test} PROPERTIES
        FIXTURES_REQUIRED stack
        LABELS "integration;${ARG_LABELS}"
        ENVIRONMENT "${shard_env};CR_STACK_ENV=${CR_STACK_DIR}/stack.env;CR_STACK_DIR=${CR_STACK_DIR};CR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endforeach()
  endif()
endfunction()

# Scratch folder of the test stack for this build tree.
set(CR_STACK_DIR ${PROJECT_BINARY_DIR}/stack)
