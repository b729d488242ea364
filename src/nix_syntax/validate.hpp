#pragma once
// The one verdict on Nix text that an edit is about to write, shared by every
// writer of Nix files: the agent's text editor tool, the in-app editor's save
// and the structural editor (which also serves the secret injection and the
// app's own module edits). Whichever of them writes a text in place of
// another, it is accepted or refused alike, but for two allowances: a person
// saving in the editor need not mend a file Nix already refused, and only in
// a file the scan already refused do the text edits still hold to the scan
// (see below).

#include <cstdint>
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

// Who writes the text, which decides whether a file Nix already refused may
// stay refused.
enum class Writer : std::uint8_t {
  // The program: the agent's tools, the secret injection and the app's own
  // edits. Whatever the file held, what it writes is a text Nix accepts.
  Program,
  // A person saving their own text in the editor: a file with an error
  // elsewhere stays theirs to save, as long as the save breaks no rule the
  // file kept.
  Person,
};

// The verdict on `after`, the text an edit would write where `before` stood
// (absent for a new file):
//  1. the scan must pass, unless it refused `before` too;
//  2. Nix itself must accept the text (check_nix_file); for a Person's save,
//     unless it refused `before` too.
// A structural edit need not mend what the scan alone refused (a text the
// scan misreads, such as "$${"), and a person's save need not mend a syntax
// error elsewhere, or a file the check cannot judge (it uses a builtin newer
// than the check knows). The empty text passes: it is how a tool empties a
// file (and an empty `before` counts as no file). Fails with the reason
// alone, the scan's or the check's (which says where).
//
// The text edits of files (evolve::file_ops) hold to the scan whatever the
// file held before: they run scan_nix_syntax on its own first.
Result<void> validate_nix_edit(std::string_view after, std::optional<std::string_view> before, Writer writer);

}  // namespace ravlin::nix_syntax
