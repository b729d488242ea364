#pragma once
// A quick test that new text for a file is not grossly broken, run before
// the text is written: ".nix" files get a scan of strings, comments,
// interpolations and brackets (not a parse), ".yaml" and ".yml" files are
// parsed as one YAML document. Other files pass unchecked.

#include <string_view>

#include "utils/error.hpp"

namespace ravlin::evolve::file_ops {

// Fails with "Syntax error in <path>: <reason>". `path` is the caller's
// relative path, only used to choose the check (case-sensitive suffix) and
// to name the file.
Result<void> validate_file_content(std::string_view path, std::string_view content);

// The reason the Nix scan refuses the text, if it does.
Result<void> scan_nix_syntax(std::string_view content);

// The reason the YAML reader refuses the text, if it does.
Result<void> parse_yaml(std::string_view content);

}  // namespace ravlin::evolve::file_ops
