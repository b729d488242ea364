# Sanitizer builds (one kind per build folder; see DEVELOPERS.md):
#
#   -DRAVLIN_SANITIZE=ON        AddressSanitizer + UndefinedBehaviorSanitizer, leaks checked at exit
#   -DRAVLIN_SANITIZE=thread    ThreadSanitizer
#
# Everything is instrumented: our code, the tests, the tree-sitter runtime and
# the grammars. Any report ends the process with a failure (undefined behaviour
# included), so a test that provokes one fails. Each executable links
# cmake/sanitizer_defaults.c, which fixes the runtime options in the binary
# itself: child processes started with a whole environment of their own behave
# like the test that started them.
include_guard(GLOBAL)

set(RAVLIN_SANITIZE "OFF" CACHE STRING "Sanitizer build: OFF, ON (address + undefined) or thread")
set_property(CACHE RAVLIN_SANITIZE PROPERTY STRINGS OFF ON thread)

set(RAVLIN_SANITIZER_KIND "")
string(TOLOWER "${RAVLIN_SANITIZE}" _ravlin_sanitize)
if(_ravlin_sanitize MATCHES "^(on|yes|true|1|address)$")
  set(RAVLIN_SANITIZER_KIND address)
  set(_ravlin_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(_ravlin_sanitize STREQUAL "thread")
  set(RAVLIN_SANITIZER_KIND thread)
  set(_ravlin_sanitizer_flags -fsanitize=thread)
elseif(NOT _ravlin_sanitize MATCHES "^(off|no|false|0|)$")
  message(FATAL_ERROR "RAVLIN_SANITIZE must be OFF, ON or thread (got '${RAVLIN_SANITIZE}')")
endif()

if(RAVLIN_SANITIZER_KIND)
  message(STATUS "Sanitizer build: ${RAVLIN_SANITIZER_KIND}")
  add_compile_options(${_ravlin_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${_ravlin_sanitizer_flags})
  # Standard-library precondition checks (bounds of operator[], front() of an
  # empty container, ...) catch faults the sanitizers cannot see.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# Sets <out> to every target defined so far in this folder and below.
function(ravlin_project_targets out)
  set(all)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Gives every executable target defined so far (in this folder and below) the
# compiled-in runtime options. Called once, after all targets exist.
function(ravlin_sanitizer_defaults_for_executables)
  if(NOT RAVLIN_SANITIZER_KIND)
    return()
  endif()
  if(NOT TARGET ravlin_sanitizer_defaults)
    add_library(ravlin_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.c)
    target_compile_definitions(ravlin_sanitizer_defaults PRIVATE
      RAVLIN_SANITIZER_KIND_${RAVLIN_SANITIZER_KIND}=1)
  endif()
  ravlin_project_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE ravlin_sanitizer_defaults)
    endif()
  endforeach()
endfunction()
