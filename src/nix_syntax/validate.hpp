#pragma once
// The checks of Nix text that an edit is about to write: the scan of
// strings, comments and brackets, which every writer of Nix files holds to
// (the agent's text editor tool, the in-app editor's save and the structural
// editor, which also serves the secret injection and the app's own module
// edits), and the program's verdict, which adds Nix's own rules for what the
// program writes. Only in a file the scan already refused do the text edits
// still hold to the scan (see below).

#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::nix_syntax {

// A fast scan for gross damage, not a parse: it follows double-quoted and
// indented strings (with their escapes and interpolations), line and block
// comments, and the three bracket kinds. Fails with the first reason:
// "unclosed block comment /*...*/", "unmatched closing brace '}'" (bracket
// ']', parenthesis ')'), and at the end of the text, in this order,
// "unclosed string literal", "unclosed multiline string ''...''",
// "N unmatched opening brace(s)" (interpolations count as braces),
// "N unmatched opening bracket(s)", "N unmatched opening
// parenthesis/parentheses". No position is given.
Result<void> scan_nix_syntax(std::string_view text);

// The verdict on `after`, the text the program would write where `before`
// stood (absent for a new file): the agent's tools, the secret injection and
// the app's own edits. Whatever the file held, what they write is a text Nix
// accepts:
//  1. the scan must pass, unless it refused `before` too;
//  2. Nix itself must accept the text (check_nix_file).
// A structural edit need not mend what the scan alone refused (a text the
// scan misreads, such as "$${"). The empty text passes: it is how a tool
// empties a file (and an empty `before` counts as no file). Fails with the
// reason alone, the scan's or the check's (which says where).
//
// The text edits of files (evolve::file_ops) hold to the scan whatever the
// file held before: they run scan_nix_syntax on its own first. A person's
// save in the editor is judged by the scan alone (evolve::file_ops::Writer).
Result<void> validate_nix_edit(std::string_view after, std::optional<std::string_view> before);

}  // namespace ravlin::nix_syntax
