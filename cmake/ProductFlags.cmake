# Flags shared by every target, and the helpers that give product code
# its sanitizer and libc-only link settings.

add_compile_options(-Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

option(SANITIZE "Build product code and tests with ASan and UBSan" OFF)

set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Instrument a target when the build asks for sanitizers.
function(use_sanitizers target)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE ${SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${SANITIZER_FLAGS})
  endif()
endfunction()

# Hardening of optimised product code outside sanitizer builds: libc calls
# checked against known buffer sizes (a build system's own -D is replaced,
# not redefined) and, for programs, a GOT that is read-only from start-up.
function(use_hardening target)
  if(NOT SANITIZE)
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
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
endfunction()
