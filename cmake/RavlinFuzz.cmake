# Fuzz targets of fuzz/ (-DRAVLIN_FUZZ=ON, in a build with -DRAVLIN_SANITIZE=ON;
# see DEVELOPERS.md). clang cannot compile this project, so g++ instruments
# the code (-fsanitize-coverage=trace-pc,trace-cmp) and the libFuzzer engine
# of Debian's clang runtime drives it: fuzz/coverage-bridge.c turns g++'s
# trace-pc calls into libFuzzer's extra counters, and the engine is linked
# from a copy whose own trace-pc hook is weak so that the bridge's wins.
include_guard(GLOBAL)

option(RAVLIN_FUZZ "Build the fuzz targets of fuzz/ (needs RAVLIN_SANITIZE=ON)" OFF)

if(RAVLIN_FUZZ)
  if(NOT RAVLIN_SANITIZER_KIND STREQUAL "address")
    message(FATAL_ERROR "RAVLIN_FUZZ=ON needs RAVLIN_SANITIZE=ON")
  endif()
  if(RAVLIN_SHARED_LIBRARIES)
    message(FATAL_ERROR "RAVLIN_FUZZ=ON needs RAVLIN_SHARED_LIBRARIES=OFF (fuzz targets link the modules statically)")
  endif()
  file(GLOB _ravlin_engines /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  list(SORT _ravlin_engines COMPARE NATURAL ORDER DESCENDING)
  list(GET _ravlin_engines 0 _ravlin_engine)
  set(RAVLIN_FUZZER_ENGINE "${_ravlin_engine}" CACHE FILEPATH
      "libFuzzer engine archive (Debian package libclang-rt-14-dev)")
  if(NOT EXISTS "${RAVLIN_FUZZER_ENGINE}")
    message(FATAL_ERROR "libFuzzer engine not found: install libclang-rt-14-dev (scripts/setup does)")
  endif()
  find_program(RAVLIN_OBJCOPY objcopy REQUIRED)
  set(RAVLIN_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)
endif()

# Instruments every target of the project defined so far (in this folder and
# below) for coverage, except the generated grammar sources, which no fuzz
# target reaches and which would only take longer to build. Executables get
# the bridge, which defines the hooks the instrumentation calls. Called once,
# after all targets exist.
function(ravlin_fuzz_instrument)
  if(NOT RAVLIN_FUZZ)
    return()
  endif()
  ravlin_project_targets(targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^(ravlin_grammars|ravlin_tree_sitter|ravlin_fuzz_bridge|ravlin_sanitizer_defaults)$")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${t} PRIVATE ${RAVLIN_FUZZ_COVERAGE_FLAGS})
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE ravlin_fuzz_bridge)
    endif()
  endforeach()
endfunction()
