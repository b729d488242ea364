#pragma once
// The refusal text of a path that resolves outside the repository, written
// out for tests.

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravlin::evolve::file_ops::testing {

inline std::string scope_refusal(std::string_view operation, std::string_view input,
                                 const std::filesystem::path& resolved, const std::filesystem::path& base) {
  return fmt::format(
      "E_PATH_OUTSIDE_GIT_REPO: {} is not allowed because the resolved path is outside git repository. input='{}' "
      "resolved='{}' git repository='{}'. Fix: use a relative path under git repository, or choose a symlink target "
      "that resolves inside git repository.",
      operation, input, resolved.string(), base.string());
}

}  // namespace ravlin::evolve::file_ops::testing
