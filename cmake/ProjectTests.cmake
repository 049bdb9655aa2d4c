# One helper registers every test.
#
#   add_project_test(<name> SOURCES <files>... [LIBS <libs>...] [LABELS <labels>...])
#     builds a GoogleTest program and registers each of its cases.
#   add_project_test(<name> COMMAND <cmd> <args>... [LABELS <labels>...] [TIMEOUT <s>])
#     registers a command as one test.
#
# Black-box tests get the paths of the released programs and of the
# simulated appliance as compile definitions.

# Cross builds have no target GoogleTest to find: they build it from the
# sources that GTEST_SOURCE_DIR names (Debian: /usr/src/googletest).
set(GTEST_SOURCE_DIR "" CACHE PATH "Build GoogleTest from these sources instead of finding it")
if(GTEST_SOURCE_DIR)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest brings its own warning and exception flags.
  set_property(TARGET gtest gtest_main PROPERTY COMPILE_OPTIONS "")
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(add_project_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;COMMAND;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main sim_harness ${T_LIBS})
    use_sanitizers(${name})
    if(T_DEPENDS)
      add_dependencies(${name} ${T_DEPENDS})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
