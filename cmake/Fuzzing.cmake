# libFuzzer targets (fuzz/): test-only, clang only, off unless asked for.
# A fuzz build instruments everything it compiles, product code included,
# for coverage, AddressSanitizer and UndefinedBehaviorSanitizer; only the
# fuzz targets link libFuzzer itself.

option(FUZZ "Build the libFuzzer targets in fuzz/ (needs clang and its fuzzer runtime)" OFF)

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ needs clang: use the fuzz preset, or CC=clang CXX=clang++")
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }
  ]] HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT HAVE_LIBFUZZER)
    message(FATAL_ERROR "FUZZ: clang's fuzzer runtime is missing (Debian: libclang-rt-dev)")
  endif()
  # A fuzz build is a sanitizer build: product code gets no fortified calls,
  # which would hide overflows from AddressSanitizer.
  set(SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# add_fuzz_target(<name> SOURCES <files>... [LIBS <libs>...] [LINK_OPTIONS <opts>...])
#   a libFuzzer program, built by the fuzz_targets target.
function(add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${F_LINK_OPTIONS})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()
