#pragma once
// Rules that several of the agent's tools share.

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::evolve::tools {

// The ".ravlin" folder holds the app's own modules: under it an agent tool
// may edit only ".ravlin/<module>/data.json", and only through edit_file.
// Any spelling that names the folder on a Mac's or Windows' file system
// (".RAVLIN", "RAVLIN~1", ".ravlin.") counts as the folder.
// Fails with "<tool>: .ravlin is reserved for Ravlin official modules; agents
// may edit only .ravlin/<module>/data.json (via edit_file)", or with the
// path normalisation's error.
Result<void> ensure_ravlin_edit_allowed(std::string_view tool_name, std::string_view path);

// For the Homebrew list attributes (homebrew.taps, homebrew.brews,
// homebrew.casks, compared trimmed) every value becomes a Nix string
// literal, whatever it holds already; for any other path the values pass
// unchanged.
std::vector<std::string> quote_homebrew_list_values(std::string_view attr_path, const std::vector<std::string>& values);

// One line for the log: line feeds become spaces, carriage returns are
// dropped, and a text of more than `max_chars` characters (code points) is
// cut to that many followed by "...".
std::string truncate_for_log(std::string_view text, std::size_t max_chars);

}  // namespace ravlin::evolve::tools
