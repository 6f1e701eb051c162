# Instrumented builds. QUILLON_SANITIZE: AddressSanitizer with UndefinedBehaviorSanitizer
# for the whole suite. QUILLON_TSAN: ThreadSanitizer for the threaded parts.
# QUILLON_FUZZ: libFuzzer targets (clang only), with ASan and UBSan. Every finding
# aborts the process, so a test that trips a sanitizer fails instead of printing and
# passing. Run-time options and suppressions: cmake/sanitizers/ and the Makefile.
include_guard(GLOBAL)

option(QUILLON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUILLON_TSAN "Build with ThreadSanitizer" OFF)
option(QUILLON_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(quillon_instrumented 0)
foreach(opt QUILLON_SANITIZE QUILLON_TSAN QUILLON_FUZZ)
  if(${opt})
    math(EXPR quillon_instrumented "${quillon_instrumented} + 1")
  endif()
endforeach()
if(quillon_instrumented GREATER 1)
  message(FATAL_ERROR "QUILLON_SANITIZE, QUILLON_TSAN and QUILLON_FUZZ each need their own build directory")
endif()

if(quillon_instrumented)
  # Keep stacks readable and let the library's own bounds checks catch what the
  # sanitizers cannot see (an index past size() but inside capacity).
  add_compile_options(-fno-omit-frame-pointer)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# Sources that instantiate Beast's WebSocket and HTTP templates for several streams take
# minutes each when g++ optimises them instrumented: under ASan + UBSan at -O1 the
# simulated server took 420 s and the app's WebSocket connection 205 s, against 183 s
# and 119 s at -O0 (2 cores), a quarter of CI's time. They are built at -O0 in the
# ASan and TSan builds: every check stays, only the optimiser's pass goes.
function(quillon_unoptimised_when_instrumented)
  if(QUILLON_SANITIZE OR QUILLON_TSAN)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O0)
  endif()
endfunction()

if(QUILLON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUILLON_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

if(QUILLON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLON_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # ASan finds what a crash alone would not; a long campaign may leave it out
  # ("undefined") to run two to three times faster, and replay what it found under both.
  set(QUILLON_FUZZ_SANITIZERS "address,undefined" CACHE STRING "Sanitizers in the fuzz targets")
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,${QUILLON_FUZZ_SANITIZERS} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLON_FUZZ_SANITIZERS})
endif()
