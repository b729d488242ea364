#pragma once
// The "git" procedure group: commit everything or one file, discard one
// file, both sides of files' diffs, the published and the fresh status, and
// the fast-forward to the upstream on request.

#include <string_view>

#include "orpc/router.hpp"

namespace ravlin::orpc::git {

inline constexpr std::string_view kLogTarget = "ravlin::orpc::git";

Router routes();

}  // namespace ravlin::orpc::git
