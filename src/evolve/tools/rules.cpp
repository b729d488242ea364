/*
 * Holds checks and text helpers that tools call around their own work: one guards the app's
 * reserved folder, one quotes Homebrew list values for Nix, and one shortens text for the log.
 * They share no state and can be called in any order.
 */
#include "evolve/tools/rules.hpp"

#include <filesystem>

#include "evolve/nix_file_editor/render.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools {

Result<void> ensure_ravlin_edit_allowed(std::string_view tool_name, std::string_view path) {
  std::filesystem::path normalized = TRY(utils::normalize_relative_path(std::filesystem::path(path)));
  if (!utils::reaches_ravlin_folder(normalized)) return {};
  // The one opening is spelled exactly: another spelling of the folder or of
  // the file is another file on some file system.
  std::vector<std::string> components;
  // "edit_file" on ".ravlin/git/data.json" gives three components and passes;
  // ".ravlin/git/sub/data.json" gives four and is refused, as is ".RAVLIN/git/data.json" for its
  // spelling.
  for (const auto& component : normalized) components.push_back(component.string());
  if (tool_name == "edit_file" && components.size() == 3 && components[0] == ".ravlin" &&
      components[2] == "data.json") {
    return {};
  }
  return fail(
      "{}: .ravlin is reserved for Ravlin official modules; agents may edit only .ravlin/<module>/data.json (via "
      "edit_file)",
      tool_name);
}

std::vector<std::string> quote_homebrew_list_values(std::string_view attr_path,
                                                    const std::vector<std::string>& values) {
  std::string_view trimmed = utils::trim_unicode(attr_path);
  if (trimmed != "homebrew.taps" && trimmed != "homebrew.brews" && trimmed != "homebrew.casks") return values;
  return nix_file_editor::nix_quote_values(values);
}

std::string truncate_for_log(std::string_view text, std::size_t max_chars) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    line.push_back(c == '\n' ? ' ' : c);
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so a cut falls only where a character starts:
    // "héllo" with a limit of 2 becomes "hé...". A text of exactly the limit never reaches the
    // cut.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return line.substr(0, i) + "...";
    ++chars;
  }
  return line;
}

}  // namespace ravlin::evolve::tools
