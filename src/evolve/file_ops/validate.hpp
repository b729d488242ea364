#pragma once
// A test that new text for a file is not broken, run before the text is
// written: ".nix" files get the scan of strings, comments, interpolations and
// brackets (nix_syntax::scan_nix_syntax); what the program writes must then
// pass Nix's own rules as well (nix_syntax::validate_nix_edit), a person's
// save in the editor need not (the language server shows them what Nix says).
// ".yaml" and ".yml" files are parsed as one YAML document. Other files pass
// unchecked.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::evolve::file_ops {

// Who writes the text.
enum class Writer : std::uint8_t {
  // The program: the agent's tools. What it writes is a text Nix accepts.
  Program,
  // A person saving their own text in the editor: the scan alone judges a
  // ".nix" file.
  Person,
};

// Fails with "Syntax error in <path>: <reason>". `path` is the caller's
// relative path, which names the file; the check is chosen by its suffix
// (case-sensitive) and by that of `written`, the file the text goes to (links
// resolved), so that another spelling of a path or a link leading to a Nix
// file gets the Nix check.
Result<void> validate_file_content(std::string_view path, std::string_view content, Writer writer,
                                   const std::filesystem::path& written = {});

// The reason the YAML reader refuses the text, if it does.
Result<void> parse_yaml(std::string_view content);

}  // namespace ravlin::evolve::file_ops
