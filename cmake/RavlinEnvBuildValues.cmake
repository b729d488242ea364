# Values that a build fixes for the environment settings (src/env):
#
#   compiled-in values of five settings (empty: the build fixes none), and
#   the build profile: one of resources/profiles/env.<name>.json, embedded as
#   text. Profile files may name the compiled-in values and the analytics key
#   as @RAVLIN_BUILD_...@; they are filled in (JSON-escaped) at configure time.
#
# Release builds pass the real values on the command line, for example
#   cmake -DRAVLIN_BUILD_PROFILE=release -DRAVLIN_BUILD_VITE_SERVER_URL=https://... -B build
# Nothing real is kept in the source tree.
include_guard(GLOBAL)

set(RAVLIN_BUILD_VITE_SERVER_URL "" CACHE STRING "Compiled-in VITE_SERVER_URL (product web server origin)")
set(RAVLIN_BUILD_SUBMITTED_FEEDBACK_DSN "" CACHE STRING "Compiled-in SUBMITTED_FEEDBACK_DSN (feedback token)")
set(RAVLIN_BUILD_SENTRY_DSN "" CACHE STRING "Compiled-in SENTRY_DSN (error-report DSN)")
set(RAVLIN_BUILD_RAVLIN_ENV "" CACHE STRING "Compiled-in RAVLIN_ENV")
set(RAVLIN_BUILD_RAVLIN_VERSION "" CACHE STRING "Compiled-in RAVLIN_VERSION")
set(RAVLIN_BUILD_VITE_POSTHOG_KEY "" CACHE STRING "Analytics project key written into the release profile")
set(RAVLIN_BUILD_PROFILE "development" CACHE STRING "Embedded build profile: development, release, e2e or none")
set_property(CACHE RAVLIN_BUILD_PROFILE PROPERTY STRINGS development release e2e none)

function(_ravlin_json_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# ravlin_env_build_values(<output.cpp> [PROFILE <file>] [VITE_SERVER_URL v] [SUBMITTED_FEEDBACK_DSN v]
#                         [SENTRY_DSN v] [RAVLIN_ENV v] [RAVLIN_VERSION v] [VITE_POSTHOG_KEY v])
# Writes the source file that defines ravlin::env::build_values (see
# src/env/build_values.hpp). Without PROFILE the profile text is empty.
function(ravlin_env_build_values output)
  set(keys VITE_SERVER_URL SUBMITTED_FEEDBACK_DSN SENTRY_DSN RAVLIN_ENV RAVLIN_VERSION VITE_POSTHOG_KEY)
  cmake_parse_arguments(V "" "PROFILE;${keys}" "" ${ARGN})
  foreach(key IN LISTS keys)
    set(raw "${V_${key}}")
    if(raw MATCHES "\\)ravlin_value\"")
      message(FATAL_ERROR "compiled-in ${key} must not contain )ravlin_value\"")
    endif()
    set(RAVLIN_VALUE_${key} "${raw}")
    _ravlin_json_escape(RAVLIN_BUILD_${key} "${raw}")
  endforeach()
  set(RAVLIN_PROFILE_TEXT "")
  if(V_PROFILE)
    file(READ "${V_PROFILE}" profile)
    string(CONFIGURE "${profile}" RAVLIN_PROFILE_TEXT @ONLY)
    if(RAVLIN_PROFILE_TEXT MATCHES "\\)ravlin_profile\"")
      message(FATAL_ERROR "${V_PROFILE} must not contain )ravlin_profile\"")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${V_PROFILE}")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/src/env/build_values.cpp.in" "${output}" @ONLY)
endfunction()
