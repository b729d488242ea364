#pragma once
// The string lists of a Nix file, keyed by the attribute path they are
// assigned to: the reading of declared Homebrew taps, brews and casks when
// the configuration cannot be evaluated. Nothing is evaluated.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ravlin::system::nix_ast_lists {

// Every list literal assigned to an attribute, by its dotted path (white
// space and double quotes removed, enclosing attribute sets in front:
// `homebrew = { brews = [ "git" ]; }` and `"homebrew".brews = [ "git" ]` both
// give "homebrew.brews"), with its string elements ("..." with its escapes
// \" \\ \n \r \t resolved, other escapes and interpolations kept as text;
// ''...'' as it stands). Lists without a string get no entry; a path found
// again replaces the earlier list. The path is rebuilt from the text before
// the list (its "=" and the braces around it), not from the syntax tree. A
// text with any syntax error gives no entries.
std::unordered_map<std::string, std::vector<std::string>> parse_string_lists_by_attrpath(std::string_view text);

}  // namespace ravlin::system::nix_ast_lists
