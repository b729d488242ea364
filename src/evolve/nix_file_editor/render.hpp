#pragma once
// Nix source text for values the structural editor writes: JSON values as
// one line of Nix, string literals and attribute names, and the marker
// objects through which a caller asks for a raw expression, a path literal
// or a `builtins.path` call instead of an attribute set. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::nix_file_editor {

inline constexpr std::string_view kNixExprKey = "__nixExpr";
inline constexpr std::string_view kNixPathKey = "__nixPath";
inline constexpr std::string_view kNixBuiltinsPathKey = "__nixBuiltinsPath";

// The value as one line of Nix source. Objects come out with their keys in
// sorted order. Fails only on a malformed marker object, anywhere inside.
Result<std::string> render_nix_value(const wire::Value& value);

// A double-quoted Nix string literal: quote, backslash, every dollar sign,
// line feed, carriage return and tab escaped.
std::string render_nix_string(std::string_view text);

// The body of a double-quoted Nix string, without the quotes: quote,
// backslash, line feed, carriage return and tab escaped, and a dollar sign
// only where it would begin an interpolation.
std::string escape_nix_string(std::string_view text);

// One double-quoted literal per text: backslashes, quotes, dollar signs and
// carriage returns escaped; line feeds and tabs stay as they are.
std::vector<std::string> nix_quote_values(const std::vector<std::string>& values);

// An attribute name as it stands before the "=" of a binding: bare when it is
// a plain identifier, otherwise a string literal. A name that arrives quoted
// is unquoted first. Keywords are quoted, since Nix would read them as such.
std::string render_nix_attr_key(std::string_view name);

// {"__nixExpr": expression} and {"__nixBuiltinsPath": relative path}.
wire::Value nix_expr_meta_value(std::string_view expression);
wire::Value nix_builtins_path_meta_value(std::string_view relative_path);

// The marker renderers: absent when the object does not hold their key, so
// that the next one is asked; otherwise the text or the marker's error.
std::optional<Result<std::string>> render_nix_path_literal(const wire::Value& object);
std::optional<Result<std::string>> render_nix_builtins_path_literal(const wire::Value& object);
std::optional<Result<std::string>> render_nix_expression_literal(const wire::Value& object);

}  // namespace ravlin::evolve::nix_file_editor
