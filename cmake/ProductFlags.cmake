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

# A product library: sanitized with the rest of the product.
function(add_product_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  use_sanitizers(${name})
endfunction()

# A released program. Outside sanitizer builds it needs libc alone at run
# time: the C++ runtime pieces it could pull in are linked statically and
# anything unused is dropped.
function(add_product_program name)
  add_executable(${name} ${ARGN})
  use_sanitizers(${name})
  if(NOT SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
endfunction()
