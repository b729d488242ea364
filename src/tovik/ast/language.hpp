#pragma once
// The languages the code outline knows: their names, aliases, file
// extensions and tree-sitter grammars. All of it is fixed data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct TSLanguage;

namespace ravlin::tovik::ast::language {

class SupportLang {
 public:
  // The order is behaviour: an extension listed by two languages belongs to
  // the first of them.
  enum Value : std::uint8_t {
    Astro,
    Bash,
    C,
    CMake,
    Cpp,
    CSharp,
    Dart,
    Clojure,
    Css,
    Diff,
    Dockerfile,
    EmacsLisp,
    Elixir,
    Erlang,
    Fortran,
    Go,
    GraphQL,
    Haskell,
    Hcl,
    Html,
    Ini,
    Java,
    JavaScript,
    Json,
    Just,
    Julia,
    Kotlin,
    Lua,
    Make,
    Markdown,
    Nix,
    ObjC,
    OCaml,
    Odin,
    Php,
    PowerShell,
    Protobuf,
    Python,
    R,
    Regex,
    Ruby,
    Rust,
    Scala,
    Solidity,
    Sql,
    Starlark,
    Svelte,
    Swift,
    Toml,
    TlaPlus,
    Tsx,
    TypeScript,
    Verilog,
    Vue,
    Xml,
    Yaml,
    Zig,
  };
  static constexpr std::size_t count = 57;

  constexpr SupportLang(Value value) : value_(value) {}
  constexpr Value value() const { return value_; }
  constexpr std::size_t index() const { return value_; }
  friend constexpr bool operator==(SupportLang, SupportLang) = default;

  // Every language, in table order.
  static std::span<const SupportLang> all();

  // Looks a name up among the aliases after trimming white space and
  // lower-casing ASCII letters ("TypeScript", " ts " and "TS" all give
  // typescript).
  static std::optional<SupportLang> from_alias(std::string_view alias);

  // The language's own name ("cpp", "emacs-lisp"), as outlines report it.
  std::string_view canonical_name() const;

  // Name of the grammar's C entry function ("tree_sitter_c_sharp").
  std::string_view grammar_entry() const;

  // The grammar, or null for a language whose grammar no usable package
  // provides (such languages are known by name but cannot be outlined).
  const TSLanguage* grammar() const;

 private:
  Value value_;
};

// The language of a file from its name: well-known whole file names
// ("Makefile", "Dockerfile.dev", ".zshrc"), then the extension, compared
// case-sensitively. Only the last path component is looked at.
std::optional<SupportLang> from_extension(std::string_view path);

}  // namespace ravlin::tovik::ast::language
