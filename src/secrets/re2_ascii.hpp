#pragma once
// Rewrites the Perl classes and word boundaries of an RE2 pattern into
// explicit ASCII forms, so that they keep RE2's ASCII meaning in an engine
// whose own \d, \s, \w and \b may be Unicode-aware. Word boundaries become
// look-around assertions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/regex_syntax.hpp"

namespace ravlin::secrets::re2_ascii {

// One replacement: the span of the pattern to replace and its new text.
using Replacement = std::pair<regex_syntax::Span, std::string>;

// The rewritten pattern, or nothing when the pattern does not parse or holds
// nothing to rewrite.
std::optional<std::string> ascii_rewrite(std::string_view pattern);

// Tree walkers gathering the replacements, in pattern order.
void collect_ascii_replacements(const regex_syntax::Node& node, std::vector<Replacement>& out);
void collect_class_set(const std::vector<regex_syntax::ClassItem>& items, std::vector<Replacement>& out);
void collect_class_item(const regex_syntax::ClassItem& item, std::vector<Replacement>& out);

}  // namespace ravlin::secrets::re2_ascii
