#pragma once
// The search behind the search_code tool: the built-in rg command run in
// this process over the repository (JSON Lines output into memory buffers),
// its first 50 matches in files git shows, formatted "file:line:text".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::search_code {

inline constexpr std::size_t kMaxResults = 50;
inline constexpr std::size_t kMaxOutputBytes = 8000;
inline constexpr std::string_view kNoMatches = "No matches found.";

// The rg argument list of a search: JSON output, binary files as text, the
// .git and result folders skipped, the optional file glob, then "--" and the
// pattern, so a pattern that begins with "-" is searched for.
std::vector<std::string> rg_arguments(std::string_view pattern, const std::optional<std::string>& file_pattern);

// Searches the repository at `root`. Fails for a file pattern that is
// absolute or climbs with "..", and with "rg exited with status code N:
// <stderr>" when the search itself fails (an invalid pattern, for one).
Result<std::string> execute_search_code(const std::filesystem::path& root, std::string_view pattern,
                                        const std::optional<std::string>& file_pattern,
                                        const gitignore::GitignoreChecker* checker);

}  // namespace ravlin::evolve::search_code
