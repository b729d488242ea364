# Helpers that keep each module's CMakeLists.txt to a few lines.
#
# Every module folder below src/ is its own library, named after the
# folder: src/git gives ravlin_git, src/system/nix gives ravlin_system_nix.
# A module lists the libraries it includes from under DEPS; the graph of
# modules has no cycles (scripts/module-graph checks it in CI), so each
# library appears once on a link line. Folders are discovered automatically
# (src/CMakeLists.txt).

# Warnings of every target of the project. Beyond -Wall -Wextra, the few that
# point at real faults: a local that hides another of a compatible type, a
# class with virtual functions deleted through a base without a virtual
# destructor, an overload that hides a virtual one, an else-if testing the
# same condition again.
set(RAVLIN_WARNINGS -Wall -Wextra -Wshadow=compatible-local -Wnon-virtual-dtor -Woverloaded-virtual
    -Wduplicated-cond)
# The scripts (and so the test command) build with warnings as errors; a plain
# `cmake` configure leaves them warnings.
option(RAVLIN_WARNINGS_AS_ERRORS "Treat warnings as errors" OFF)
if(RAVLIN_WARNINGS_AS_ERRORS)
  list(APPEND RAVLIN_WARNINGS -Werror)
endif()
# Under the sanitizers g++ 12 reports thousands of "may be used
# uninitialized" from inside the standard library's headers (inlined into our
# sources, the instrumentation hides that the value is always set): silenced
# in the sanitizer builds only; the plain build keeps the warning.
if(RAVLIN_SANITIZER_KIND)
  list(APPEND RAVLIN_WARNINGS -Wno-maybe-uninitialized)
endif()

# The library name of the module folder `dir` (relative to src/).
function(ravlin_module_name dir out)
  string(REPLACE "/" "_" name "ravlin_${dir}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# ravlin_module(SOURCES a.cpp b.cpp DEPS <libraries> [PRIVATE_DEPS <libraries>])
# in src/<module>/CMakeLists.txt. A folder of headers only gives an interface
# library. Sets RAVLIN_MODULE_LIBRARY in the caller to the library's name.
function(ravlin_module)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ravlin_module: unexpected arguments ${M_UNPARSED_ARGUMENTS} in "
                        "${CMAKE_CURRENT_SOURCE_DIR}: every module folder is its own library; "
                        "give SOURCES and DEPS only")
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  ravlin_module_name(${dir} name)
  if(M_SOURCES)
    add_library(${name} ${RAVLIN_LIBRARY_KIND} ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${name} PRIVATE ${RAVLIN_WARNINGS})
    ravlin_use_precompiled_headers(${name} MODULES)
    if(M_DEPS)
      target_link_libraries(${name} PUBLIC ${M_DEPS})
    endif()
    if(M_PRIVATE_DEPS)
      target_link_libraries(${name} PRIVATE ${M_PRIVATE_DEPS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    if(M_DEPS)
      target_link_libraries(${name} INTERFACE ${M_DEPS})
    endif()
  endif()
  set(RAVLIN_MODULE_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# Every library target that `target` brings in through its public
# dependencies, however deep.
function(ravlin_library_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(d IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(TARGET ${d} AND NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The libraries of the list that no other one of them brings in already, in
# their order. Linking only those, dependents come before what they use, so
# each library appears once on the link line.
function(ravlin_top_libraries out)
  set(implied)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      ravlin_library_closure(${lib} closure)
      list(APPEND implied ${closure})
    endif()
  endforeach()
  set(top)
  foreach(lib IN LISTS ARGN)
    if(NOT lib IN_LIST implied)
      list(APPEND top ${lib})
    endif()
  endforeach()
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# The libraries built by this project (modules, the tree-sitter runtime and
# grammars) that `targets` use, however deep, each after every one of them it
# uses; and, in `out_external`, the outside libraries they link.
function(ravlin_link_order out_order out_external)
  set(order)
  set(external)
  set(done)
  # Depth first, a library appended once all it uses are.
  set(stack)
  foreach(t IN LISTS ARGN)
    list(APPEND stack "enter:${t}")
  endforeach()
  list(REVERSE stack)
  while(stack)
    list(POP_BACK stack item)
    string(REGEX REPLACE "^(enter|leave):" "" t "${item}")
    if(item MATCHES "^leave:")
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND order ${t})
      endif()
      continue()
    endif()
    if(t IN_LIST done)
      continue()
    endif()
    list(APPEND done ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    list(APPEND stack "leave:${t}")
    if(NOT deps)
      continue()
    endif()
    set(inner)
    foreach(d IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      set(ours FALSE)
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        if(NOT imported)
          set(ours TRUE)
        endif()
      endif()
      if(ours)
        list(APPEND inner "enter:${d}")
      elseif(NOT d IN_LIST external)
        list(APPEND external ${d})
      endif()
    endforeach()
    list(REVERSE inner)
    list(APPEND stack ${inner})
  endwhile()
  set(${out_order} ${order} PARENT_SCOPE)
  set(${out_external} ${external} PARENT_SCOPE)
endfunction()

# ravlin_link_modules(<executable> <libraries>...): the shipped programs carry
# the code of every module they use in the executable itself. Loading some
# sixty shared modules (and resolving their symbols against each other) took
# about half of the desktop application's start-up; the test programs keep
# linking the shared modules, so the build folder holds each module's code
# once more only per program. Objects come in dependency order, so static
# constructors run lower layers first, as they do with shared libraries. With
# static modules (RAVLIN_SHARED_LIBRARIES=OFF) the libraries are linked as
# they are. The objects are gathered once every module is defined.
function(ravlin_link_modules target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  if(NOT RAVLIN_SHARED_LIBRARIES)
    target_link_libraries(${target} PRIVATE ${ARGN})
    return()
  endif()
  # The arguments of a deferred call are read when it runs: pass the values.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL ravlin_link_module_objects ${target} ${ARGN})")
endfunction()

function(ravlin_link_module_objects target)
  ravlin_link_order(order external ${ARGN})
  foreach(lib IN LISTS order)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  # Outside libraries with an archive of their own are linked from it (see
  # RavlinDependencies.cmake).
  set(linked)
  foreach(lib IN LISTS external)
    if(TARGET ${lib})
      get_target_property(archive ${lib} RAVLIN_STATIC_ARCHIVE)
      if(archive)
        set(lib ${archive})
      endif()
    endif()
    list(APPEND linked ${lib})
  endforeach()
  target_link_libraries(${target} PRIVATE ${linked})
  # Outside libraries that nothing uses are not loaded. The line tables,
  # which make up most of such a program, are stored compressed.
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--compress-debug-sections=zlib)
endfunction()

# ravlin_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its tests
# discovered when CTest runs. Tests find the built programs and the source
# tree through compile definitions, never through the environment.
function(ravlin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${RAVLIN_WARNINGS})
  ravlin_use_precompiled_headers(${name} TESTS)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  ravlin_top_libraries(libs ravlin_testing ${T_LIBS})
  target_link_libraries(${name} PRIVATE ravlin_test_main ${libs} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    RAVLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The program once more with all its tests in one process, as someone
  # debugging runs it: a test that passes only alone (state of the process
  # that an earlier test changed, or a cache it filled) fails here. Sanitizer
  # builds leave it out: there every test already runs twice as long.
  if(NOT RAVLIN_SANITIZER_KIND)
    add_test(NAME ${name}.whole COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.whole PROPERTIES TIMEOUT 900 LABELS whole)
  endif()
endfunction()

function(ravlin_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${RAVLIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  ravlin_top_libraries(libs ${B_LIBS})
  target_link_libraries(${name} PRIVATE ${libs} benchmark::benchmark benchmark::benchmark_main)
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
