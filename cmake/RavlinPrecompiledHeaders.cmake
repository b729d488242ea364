# Precompiled headers: the standard, fmt and nlohmann-json headers that most
# sources include are parsed once per build instead of once per source (with
# gtest for the test programs). Two headers are precompiled, each by a target
# of its own whose flags every user shares:
#
#   ravlin_pch_modules  for the module libraries and the shared test helpers
#   ravlin_pch_tests    for the test programs (executables: -fPIE, not -fPIC)
#
# g++ takes a precompiled header only when every macro it was made with is
# defined the same way where it is used (more macros there are fine) and the
# code-generation flags agree; a header it refuses is a -Winvalid-pch warning,
# an error under -Werror. So the owners define nothing of their own and link
# only what every user links (fmt brings FMT_SHARED; -pthread is given to
# every source), and they get the same warning, sanitizer and coverage flags
# as the users.
#
# Only outside headers go in: a source that forgets to include one of its own
# project's headers must still fail to compile. The plain build, without them,
# checks that every source includes what it uses.
#
# ccache caches sources compiled with a precompiled header only with
# sloppiness "pch_defines,time_macros" (the top-level CMakeLists.txt gives it
# to the launcher).
include_guard(GLOBAL)

# On by default in the sanitizer builds (address, and the fuzz build), whose
# sources compile slowest. With a precompiled header g++ 12 no longer keeps
# its -Warray-bounds reports about the standard library's own string copies
# to itself (the header's lines count as the user's): dozens of false reports
# across modules and tests. Those builds leave that warning out: there
# AddressSanitizer and the library's assertions check every access at run
# time. The plain build keeps the warning and parses the headers per source.
if(RAVLIN_SANITIZER_KIND)
  set(_ravlin_pch_default ON)
else()
  set(_ravlin_pch_default OFF)
endif()
option(RAVLIN_PRECOMPILED_HEADERS "Precompile the common standard, fmt and nlohmann-json headers" ${_ravlin_pch_default})
if(RAVLIN_PRECOMPILED_HEADERS)
  list(APPEND RAVLIN_WARNINGS -Wno-array-bounds)
endif()

set(RAVLIN_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <stop_token> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

if(RAVLIN_PRECOMPILED_HEADERS)
  set(_ravlin_pch_source ${PROJECT_BINARY_DIR}/generated/pch/pch_owner.cpp)
  file(CONFIGURE OUTPUT ${_ravlin_pch_source}
       CONTENT "// Compiled only to make the precompiled header (cmake/RavlinPrecompiledHeaders.cmake).\nint main() { return 0; }\n")

  add_library(ravlin_pch_modules OBJECT ${_ravlin_pch_source})
  target_link_libraries(ravlin_pch_modules PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(ravlin_pch_modules PRIVATE ${RAVLIN_WARNINGS})
  target_precompile_headers(ravlin_pch_modules PRIVATE ${RAVLIN_PCH_HEADERS})

  if(RAVLIN_BUILD_TESTS)
    add_executable(ravlin_pch_tests ${_ravlin_pch_source})
    set_target_properties(ravlin_pch_tests PROPERTIES EXCLUDE_FROM_ALL ON)
    target_link_libraries(ravlin_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
    target_compile_options(ravlin_pch_tests PRIVATE ${RAVLIN_WARNINGS})
    target_precompile_headers(ravlin_pch_tests PRIVATE ${RAVLIN_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# ravlin_use_precompiled_headers(<target> MODULES|TESTS)
function(ravlin_use_precompiled_headers target group)
  if(NOT RAVLIN_PRECOMPILED_HEADERS)
    return()
  endif()
  # The header holds fmt and nlohmann-json, so every user compiles with what
  # they bring (fmt's FMT_SHARED above all), whether or not its own sources
  # name them: a module of the bottom layer links neither otherwise.
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  if(group STREQUAL "MODULES")
    target_precompile_headers(${target} REUSE_FROM ravlin_pch_modules)
  elseif(group STREQUAL "TESTS")
    target_precompile_headers(${target} REUSE_FROM ravlin_pch_tests)
  else()
    message(FATAL_ERROR "ravlin_use_precompiled_headers: MODULES or TESTS, not ${group}")
  endif()
endfunction()
