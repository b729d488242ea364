#pragma once
// A test that new text for a file is not broken, run before the text is
// written: ".nix" files get the scan of strings, comments, interpolations and
// brackets (nix_syntax::scan_nix_syntax, whose refusals stand whatever the
// file held), then the verdict every writer of Nix files applies
// (nix_syntax::validate_nix_edit: Nix's own rules, which bind the agent's
// edits always and a person's save unless the file already broke them);
// ".yaml" and ".yml" files are parsed as one YAML document. Other files pass
// unchecked.

#include <filesystem>
#include <optional>
#include <string_view>

#include "nix_syntax/validate.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::file_ops {

// Fails with "Syntax error in <path>: <reason>". `path` is the caller's
// relative path, which names the file; the check is chosen by its suffix
// (case-sensitive) and by that of `written`, the file the text goes to (links
// resolved), so that another spelling of a path or a link leading to a Nix
// file gets the Nix check; `before` is the file's text the content replaces
// (absent for a new file), which decides for a person's save (`writer`)
// whether Nix's own rules bind the content.
Result<void> validate_file_content(std::string_view path, std::string_view content,
                                   std::optional<std::string_view> before, nix_syntax::Writer writer,
                                   const std::filesystem::path& written = {});

// The same for a whole new text of the file at `target` (resolved), whose
// present text, when there is a readable file, is the text it replaces.
Result<void> validate_file_replacement(std::string_view path, const std::filesystem::path& target,
                                       std::string_view content, nix_syntax::Writer writer);

// The reason the YAML reader refuses the text, if it does.
Result<void> parse_yaml(std::string_view content);

}  // namespace ravlin::evolve::file_ops
