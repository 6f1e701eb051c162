# Hardened release build: fortified libc calls, stack canaries, format checks,
# full RELRO and position-independent executables. On by default; the sanitizer
# and fuzzing builds keep everything but _FORTIFY_SOURCE, whose checked libc
# entry points the sanitizers' interceptors do not see through.
include_guard(GLOBAL)
include(CheckPIESupported)

option(QUILLON_HARDEN "Build with stack protector, fortified libc calls, full RELRO and PIE" ON)

if(NOT QUILLON_HARDEN)
  return()
endif()

check_pie_supported(OUTPUT_VARIABLE quillon_pie_message LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "The linker cannot make position-independent executables: ${quillon_pie_message}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat=2)
add_link_options(LINKER:-z,relro LINKER:-z,now)

if(NOT (QUILLON_SANITIZE OR QUILLON_TSAN OR QUILLON_FUZZ))
  # Fortification needs the optimiser; a Debug build would only warn about it.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
