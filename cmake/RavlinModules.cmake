# Helpers that keep each module's CMakeLists.txt to a few lines.
#
# Libraries are grouped by subsystem: a module folder adds its sources to its
# group's static library with ravlin_module(); the first module of a group
# creates the library. Folders are discovered automatically (src/CMakeLists.txt).

set(RAVLIN_WARNINGS -Wall -Wextra)

function(ravlin_module group)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT TARGET ${group})
    add_library(${group} STATIC)
    target_include_directories(${group} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${group} PRIVATE ${RAVLIN_WARNINGS})
    set_property(GLOBAL APPEND PROPERTY RAVLIN_GROUPS ${group})
    # Groups call each other (state <-> repo, ...); unoptimised builds keep
    # more references, so the static libraries are repeated more often on the
    # link line than CMake's default of two passes.
    set_property(TARGET ${group} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  endif()
  target_sources(${group} PRIVATE ${M_SOURCES})
  if(M_DEPS)
    target_link_libraries(${group} PUBLIC ${M_DEPS})
  endif()
  if(M_PRIVATE_DEPS)
    target_link_libraries(${group} PRIVATE ${M_PRIVATE_DEPS})
  endif()
endfunction()

# ravlin_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its tests
# discovered when CTest runs. Tests find the built programs and the source
# tree through compile definitions, never through the environment.
function(ravlin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${RAVLIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} ravlin_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RAVLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

function(ravlin_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${RAVLIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(ravlin_benchmarks ${name})
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt, in sorted order.
function(ravlin_add_module_folders root)
  file(GLOB_RECURSE lists RELATIVE ${root} ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${root}/${dir})
  endforeach()
endfunction()
