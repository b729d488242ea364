#pragma once
// Whether Nix would accept a text as a file.
//
// Splicing text into a file can produce something the grammar accepts but
// Nix refuses while parsing: an attribute defined twice, a name no scope
// binds, an integer too large for Nix, a path with a trailing slash. The
// editor checks its results with this before anything is written.

#include <string_view>

#include "utils/error.hpp"

namespace ravlin::nix_syntax {

// Succeeds when the text is a well-formed Nix expression in which
//  - no attribute set or let expression defines a name twice (a set literal
//    bound where a set already stands is merged one level deep, as Nix does),
//  - no function names an argument twice,
//  - every variable is bound by a function, let, rec set or the builtins
//    (anything goes below a `with`), and no name inherited from the
//    enclosing scope is missing there,
//  - integers fit 64 bits, floats are in range and paths end in no "/".
// The error names the first problem and where it is.
Result<void> check_nix_file(std::string_view text);

}  // namespace ravlin::nix_syntax
