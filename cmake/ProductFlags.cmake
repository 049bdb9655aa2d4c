# Flags shared by every target, and the helpers that give product code
# its sanitizer, hardening and libc-only link settings.

# Every warning is shown; only our own presets and CI make them fatal. An
# integrator's compiler, newer than ours, may bring warnings of its own, and
# those must not break a build that is otherwise sound.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors (on in the presets and CI)" OFF)

add_compile_options(-Wall -Wextra
  $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

# Objects name their sources relative to the trees they were built from, so
# that where a tree lies never reaches a program (debug information, file
# names in messages): two builds of one commit give the same bytes.
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

option(SANITIZE "Build product code and tests with ASan and UBSan" OFF)

set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Instrument a target when the build asks for sanitizers.
function(use_sanitizers target)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE ${SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${SANITIZER_FLAGS})
  endif()
endfunction()

# product_optimised(<var> <config>): TRUE when the compiler flags of that
# build type optimise, that is when the last -O option they give is not
# -O0. A build without a type (CMAKE_BUILD_TYPE empty, as Debian's and
# Yocto's builds use) optimises only if the integrator's flags say so.
function(product_optimised var config)
  string(TOUPPER "${config}" upper)
  set(flags "${CMAKE_CXX_FLAGS}")
  if(upper)
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${upper}}")
  endif()
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
  list(POP_BACK levels last)
  if(last AND NOT last MATCHES "-O0$")
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Whether product code is fortified: in every build type that optimises
# (_FORTIFY_SOURCE needs optimisation, and warns without it).
if(CMAKE_CONFIGURATION_TYPES)
  set(fortified_configs "")
  foreach(config IN LISTS CMAKE_CONFIGURATION_TYPES)
    product_optimised(optimised "${config}")
    if(optimised)
      list(APPEND fortified_configs ${config})
    endif()
  endforeach()
  list(JOIN fortified_configs "," fortified_configs)
  set(fortify_condition "$<CONFIG:${fortified_configs}>")
  if(NOT fortified_configs)
    set(fortify_condition 0)
  endif()
else()
  product_optimised(PRODUCT_FORTIFIED "${CMAKE_BUILD_TYPE}")
  set(fortify_condition $<BOOL:${PRODUCT_FORTIFIED}>)
endif()

# Hardening of product code outside sanitizer builds: in optimised builds,
# libc calls checked against known buffer sizes (a build system's own -D is
# replaced, not redefined); for programs, in every build, a GOT that is
# read-only from start-up.
function(use_hardening target)
  if(NOT SANITIZE)
    target_compile_options(${target} PRIVATE
      $<${fortify_condition}:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
    endif()
  endif()
endfunction()

# A product library: sanitized with the rest of the product.
function(add_product_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  use_sanitizers(${name})
  use_hardening(${name})
  set_property(GLOBAL APPEND PROPERTY PRODUCT_LIBRARIES ${name})
endfunction()

# A released program. Outside sanitizer builds it needs libc alone at run
# time: the C++ runtime pieces it could pull in are linked statically and
# anything unused is dropped.
function(add_product_program name)
  add_executable(${name} ${ARGN})
  use_sanitizers(${name})
  use_hardening(${name})
  if(NOT SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
  set_property(GLOBAL APPEND PROPERTY PRODUCT_PROGRAMS ${name})
endfunction()

# check_product_links(): run once every folder is read. The targets a
# released program links are product libraries alone, and none of them is
# built from test-only folders, so no simulation, harness or test code
# reaches a program under any build type. (Which system libraries a program
# needs at run time is checked on the built program: released_programs.)
function(check_product_links)
  get_property(programs GLOBAL PROPERTY PRODUCT_PROGRAMS)
  get_property(libraries GLOBAL PROPERTY PRODUCT_LIBRARIES)
  set(test_only "^(sim|tests|vmtest|fuzz|bench|demo)/")
  foreach(target IN LISTS programs libraries)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      if(path MATCHES "${test_only}")
        message(FATAL_ERROR "${target} is released but built from test-only ${path}")
      endif()
    endforeach()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      if(TARGET "${link}" AND NOT link IN_LIST libraries)
        message(FATAL_ERROR "${target} is released but links target ${link}, which is not a product library")
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL check_product_links)
