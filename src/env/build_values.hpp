#pragma once
// What the build fixes for the environment settings. The definitions are
// generated per build (cmake/RavlinEnvBuildValues.cmake); the two test builds
// of tests/env link their own generated definitions in place of the library's.

#include <optional>
#include <string_view>

namespace ravlin::env::build_values {

// The raw compiled-in value of one of the five keys that a build may fix
// (possibly empty or blank); nothing for every other key.
std::optional<std::string_view> compiled_in(std::string_view key);

// The embedded build profile as written (empty when the build has none).
std::string_view profile_text();

}  // namespace ravlin::env::build_values
