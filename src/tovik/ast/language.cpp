#include "tovik/ast/language.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

// Entry functions of the grammars compiled into ravlin_grammars
// (cmake/RavlinTreeSitter.cmake).
extern "C" {
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_elisp(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_hcl(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_julia(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_make(void);
const TSLanguage* tree_sitter_markdown(void);
const TSLanguage* tree_sitter_nix(void);
const TSLanguage* tree_sitter_objc(void);
const TSLanguage* tree_sitter_ocaml(void);
const TSLanguage* tree_sitter_odin(void);
const TSLanguage* tree_sitter_php_only(void);
const TSLanguage* tree_sitter_powershell(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_regex(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_solidity(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_starlark(void);
const TSLanguage* tree_sitter_svelte(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_toml(void);
const TSLanguage* tree_sitter_tlaplus(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_verilog(void);
const TSLanguage* tree_sitter_vue(void);
const TSLanguage* tree_sitter_xml(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_zig(void);
}

namespace ravlin::tovik::ast::language {
namespace {

using GrammarFn = const TSLanguage* (*)(void);

struct LanguageRow {
  std::string_view name;
  std::string_view entry;
  // Null where no published grammar package is usable: astro, cmake, diff,
  // dockerfile, erlang, fortran, ini, just and protobuf have none on npm;
  // clojure's and graphql's are generated for ABI 9, older than the runtime
  // accepts (13 to 15).
  GrammarFn grammar;
  // Unused slots stay empty.
  std::array<std::string_view, 11> extensions;
};

constexpr LanguageRow kLanguages[] = {
    {"astro", "tree_sitter_astro", nullptr, {"astro"}},
    {"bash",
     "tree_sitter_bash",
     tree_sitter_bash,
     {"bash", "bats", "cgi", "command", "env", "fcgi", "ksh", "sh", "tmux", "tool", "zsh"}},
    {"c", "tree_sitter_c", tree_sitter_c, {"c", "h"}},
    {"cmake", "tree_sitter_cmake", nullptr, {"cmake"}},
    {"cpp", "tree_sitter_cpp", tree_sitter_cpp, {"cc", "hpp", "cpp", "c++", "hh", "cxx", "cu", "ino"}},
    {"csharp", "tree_sitter_c_sharp", tree_sitter_c_sharp, {"cs"}},
    {"dart", "tree_sitter_dart", tree_sitter_dart, {"dart"}},
    {"clojure", "tree_sitter_clojure", nullptr, {"clj", "cljs", "cljc", "edn"}},
    {"css", "tree_sitter_css", tree_sitter_css, {"css", "scss"}},
    {"diff", "tree_sitter_diff", nullptr, {"diff", "patch"}},
    {"dockerfile", "tree_sitter_dockerfile", nullptr, {"dockerfile"}},
    {"emacs-lisp", "tree_sitter_elisp", tree_sitter_elisp, {"el"}},
    {"elixir", "tree_sitter_elixir", tree_sitter_elixir, {"ex", "exs"}},
    {"erlang", "tree_sitter_erlang", nullptr, {"erl", "hrl"}},
    {"fortran", "tree_sitter_fortran", nullptr, {"f90", "F90", "f95", "F95", "f03", "F03", "f08", "F08"}},
    {"go", "tree_sitter_go", tree_sitter_go, {"go"}},
    {"graphql", "tree_sitter_graphql", nullptr, {"graphql", "gql"}},
    {"haskell", "tree_sitter_haskell", tree_sitter_haskell, {"hs"}},
    {"hcl", "tree_sitter_hcl", tree_sitter_hcl, {"hcl", "tf", "tfvars"}},
    {"html", "tree_sitter_html", tree_sitter_html, {"html", "htm", "xhtml"}},
    {"ini", "tree_sitter_ini", nullptr, {"ini", "cfg", "conf", "properties"}},
    {"java", "tree_sitter_java", tree_sitter_java, {"java"}},
    {"javascript", "tree_sitter_javascript", tree_sitter_javascript, {"cjs", "js", "mjs", "jsx"}},
    {"json", "tree_sitter_json", tree_sitter_json, {"json"}},
    {"just", "tree_sitter_just", nullptr, {}},
    {"julia", "tree_sitter_julia", tree_sitter_julia, {"jl"}},
    {"kotlin", "tree_sitter_kotlin", tree_sitter_kotlin, {"kt", "ktm", "kts"}},
    {"lua", "tree_sitter_lua", tree_sitter_lua, {"lua"}},
    {"make", "tree_sitter_make", tree_sitter_make, {"mk", "mak"}},
    {"markdown", "tree_sitter_markdown", tree_sitter_markdown, {"md", "markdown", "mdx"}},
    {"nix", "tree_sitter_nix", tree_sitter_nix, {"nix"}},
    {"objc", "tree_sitter_objc", tree_sitter_objc, {"m"}},
    {"ocaml", "tree_sitter_ocaml", tree_sitter_ocaml, {"ml"}},
    {"odin", "tree_sitter_odin", tree_sitter_odin, {"odin"}},
    {"php", "tree_sitter_php_only", tree_sitter_php_only, {"php"}},
    {"powershell", "tree_sitter_powershell", tree_sitter_powershell, {"ps1", "psm1"}},
    {"protobuf", "tree_sitter_proto", nullptr, {"proto"}},
    {"python", "tree_sitter_python", tree_sitter_python, {"py", "py3", "pyi", "bzl"}},
    {"r", "tree_sitter_r", tree_sitter_r, {"r"}},
    {"regex", "tree_sitter_regex", tree_sitter_regex, {}},
    {"ruby", "tree_sitter_ruby", tree_sitter_ruby, {"rb", "rbw", "gemspec"}},
    {"rust", "tree_sitter_rust", tree_sitter_rust, {"rs"}},
    {"scala", "tree_sitter_scala", tree_sitter_scala, {"scala", "sc", "sbt"}},
    {"solidity", "tree_sitter_solidity", tree_sitter_solidity, {"sol"}},
    {"sql", "tree_sitter_sql", tree_sitter_sql, {"sql"}},
    {"starlark", "tree_sitter_starlark", tree_sitter_starlark, {"star", "bzl"}},
    {"svelte", "tree_sitter_svelte", tree_sitter_svelte, {"svelte"}},
    {"swift", "tree_sitter_swift", tree_sitter_swift, {"swift"}},
    {"toml", "tree_sitter_toml", tree_sitter_toml, {"toml"}},
    {"tlaplus", "tree_sitter_tlaplus", tree_sitter_tlaplus, {"tla"}},
    {"tsx", "tree_sitter_tsx", tree_sitter_tsx, {"tsx"}},
    {"typescript", "tree_sitter_typescript", tree_sitter_typescript, {"ts", "cts", "mts"}},
    {"verilog", "tree_sitter_verilog", tree_sitter_verilog, {"v", "sv", "svh", "vh"}},
    {"vue", "tree_sitter_vue", tree_sitter_vue, {"vue"}},
    {"xml", "tree_sitter_xml", tree_sitter_xml, {"xml", "xsl", "xslt", "svg", "plist"}},
    {"yaml", "tree_sitter_yaml", tree_sitter_yaml, {"yaml", "yml"}},
    {"zig", "tree_sitter_zig", tree_sitter_zig, {"zig"}},
};
static_assert(std::size(kLanguages) == SupportLang::count);

// Alias -> language, sorted by bytes for binary search. Every canonical name
// is also an alias of its own language.
constexpr std::pair<std::string_view, SupportLang::Value> kAliases[] = {
    {"astro", SupportLang::Astro},
    {"bash", SupportLang::Bash},
    {"bats", SupportLang::Bash},
    {"bazel", SupportLang::Starlark},
    {"bzl", SupportLang::Starlark},
    {"c", SupportLang::C},
    {"c#", SupportLang::CSharp},
    {"c++", SupportLang::Cpp},
    {"cc", SupportLang::Cpp},
    {"cfg", SupportLang::Ini},
    {"cjs", SupportLang::JavaScript},
    {"clj", SupportLang::Clojure},
    {"cljc", SupportLang::Clojure},
    {"cljs", SupportLang::Clojure},
    {"clojure", SupportLang::Clojure},
    {"clojurescript", SupportLang::Clojure},
    {"cmake", SupportLang::CMake},
    {"conf", SupportLang::Ini},
    {"config", SupportLang::Ini},
    {"containerfile", SupportLang::Dockerfile},
    {"cpp", SupportLang::Cpp},
    {"cs", SupportLang::CSharp},
    {"csharp", SupportLang::CSharp},
    {"css", SupportLang::Css},
    {"cts", SupportLang::TypeScript},
    {"cu", SupportLang::Cpp},
    {"cxx", SupportLang::Cpp},
    {"dart", SupportLang::Dart},
    {"diff", SupportLang::Diff},
    {"docker", SupportLang::Dockerfile},
    {"dockerfile", SupportLang::Dockerfile},
    {"edn", SupportLang::Clojure},
    {"el", SupportLang::EmacsLisp},
    {"elisp", SupportLang::EmacsLisp},
    {"elixir", SupportLang::Elixir},
    {"emacs-lisp", SupportLang::EmacsLisp},
    {"emacslisp", SupportLang::EmacsLisp},
    {"erl", SupportLang::Erlang},
    {"erlang", SupportLang::Erlang},
    {"ex", SupportLang::Elixir},
    {"exs", SupportLang::Elixir},
    {"f03", SupportLang::Fortran},
    {"f08", SupportLang::Fortran},
    {"f90", SupportLang::Fortran},
    {"f95", SupportLang::Fortran},
    {"fortran", SupportLang::Fortran},
    {"gemspec", SupportLang::Ruby},
    {"gnumake", SupportLang::Make},
    {"go", SupportLang::Go},
    {"golang", SupportLang::Go},
    {"gql", SupportLang::GraphQL},
    {"graphql", SupportLang::GraphQL},
    {"h", SupportLang::C},
    {"haskell", SupportLang::Haskell},
    {"hcl", SupportLang::Hcl},
    {"hh", SupportLang::Cpp},
    {"hpp", SupportLang::Cpp},
    {"hrl", SupportLang::Erlang},
    {"hs", SupportLang::Haskell},
    {"htm", SupportLang::Html},
    {"html", SupportLang::Html},
    {"ini", SupportLang::Ini},
    {"ino", SupportLang::Cpp},
    {"java", SupportLang::Java},
    {"javascript", SupportLang::JavaScript},
    {"jl", SupportLang::Julia},
    {"js", SupportLang::JavaScript},
    {"json", SupportLang::Json},
    {"jsx", SupportLang::JavaScript},
    {"julia", SupportLang::Julia},
    {"just", SupportLang::Just},
    {"justfile", SupportLang::Just},
    {"kotlin", SupportLang::Kotlin},
    {"ksh", SupportLang::Bash},
    {"kt", SupportLang::Kotlin},
    {"ktm", SupportLang::Kotlin},
    {"kts", SupportLang::Kotlin},
    {"lua", SupportLang::Lua},
    {"m", SupportLang::ObjC},
    {"mak", SupportLang::Make},
    {"make", SupportLang::Make},
    {"makefile", SupportLang::Make},
    {"markdown", SupportLang::Markdown},
    {"md", SupportLang::Markdown},
    {"mdx", SupportLang::Markdown},
    {"mjs", SupportLang::JavaScript},
    {"mk", SupportLang::Make},
    {"ml", SupportLang::OCaml},
    {"mm", SupportLang::ObjC},
    {"mts", SupportLang::TypeScript},
    {"nix", SupportLang::Nix},
    {"obj-c", SupportLang::ObjC},
    {"objc", SupportLang::ObjC},
    {"objective-c", SupportLang::ObjC},
    {"ocaml", SupportLang::OCaml},
    {"odin", SupportLang::Odin},
    {"patch", SupportLang::Diff},
    {"pcal", SupportLang::TlaPlus},
    {"php", SupportLang::Php},
    {"plist", SupportLang::Xml},
    {"pluscal", SupportLang::TlaPlus},
    {"powershell", SupportLang::PowerShell},
    {"properties", SupportLang::Ini},
    {"proto", SupportLang::Protobuf},
    {"protobuf", SupportLang::Protobuf},
    {"ps1", SupportLang::PowerShell},
    {"psm1", SupportLang::PowerShell},
    {"py", SupportLang::Python},
    {"py3", SupportLang::Python},
    {"pyi", SupportLang::Python},
    {"python", SupportLang::Python},
    {"r", SupportLang::R},
    {"rb", SupportLang::Ruby},
    {"rbw", SupportLang::Ruby},
    {"re", SupportLang::Regex},
    {"regex", SupportLang::Regex},
    {"rs", SupportLang::Rust},
    {"ruby", SupportLang::Ruby},
    {"rust", SupportLang::Rust},
    {"sbt", SupportLang::Scala},
    {"sc", SupportLang::Scala},
    {"scala", SupportLang::Scala},
    {"sh", SupportLang::Bash},
    {"skylark", SupportLang::Starlark},
    {"sol", SupportLang::Solidity},
    {"solidity", SupportLang::Solidity},
    {"sql", SupportLang::Sql},
    {"star", SupportLang::Starlark},
    {"starlark", SupportLang::Starlark},
    {"sv", SupportLang::Verilog},
    {"svelte", SupportLang::Svelte},
    {"svg", SupportLang::Xml},
    {"svh", SupportLang::Verilog},
    {"swift", SupportLang::Swift},
    {"systemverilog", SupportLang::Verilog},
    {"terraform", SupportLang::Hcl},
    {"tf", SupportLang::Hcl},
    {"tfvars", SupportLang::Hcl},
    {"tla", SupportLang::TlaPlus},
    {"tla+", SupportLang::TlaPlus},
    {"tlaplus", SupportLang::TlaPlus},
    {"toml", SupportLang::Toml},
    {"ts", SupportLang::TypeScript},
    {"tsx", SupportLang::Tsx},
    {"typescript", SupportLang::TypeScript},
    {"v", SupportLang::Verilog},
    {"verilog", SupportLang::Verilog},
    {"vh", SupportLang::Verilog},
    {"vue", SupportLang::Vue},
    {"xhtml", SupportLang::Html},
    {"xml", SupportLang::Xml},
    {"xsl", SupportLang::Xml},
    {"xslt", SupportLang::Xml},
    {"yaml", SupportLang::Yaml},
    {"yml", SupportLang::Yaml},
    {"zig", SupportLang::Zig},
    {"zsh", SupportLang::Bash},
};
static_assert(std::size(kAliases) == 157);
static_assert(std::ranges::is_sorted(kAliases, {}, &std::pair<std::string_view, SupportLang::Value>::first));

template <std::size_t... I>
constexpr std::array<SupportLang, sizeof...(I)> all_languages(std::index_sequence<I...>) {
  return {SupportLang(static_cast<SupportLang::Value>(I))...};
}
constexpr auto kAll = all_languages(std::make_index_sequence<SupportLang::count>());

constexpr std::string_view kShellStartupNames[] = {
    "shrc",    "zshrc",    "kshrc",      "zshenv",      "zlogin",      "bashrc",       "mkshrc",       "zlogout",
    "profile", "zprofile", "bash_login", "zsh_aliases", "bash_logout", "bash_profile", "bash_aliases",
};

std::optional<SupportLang> from_file_name(std::string_view name) {
  if (name == "Makefile" || name == "makefile" || name == "GNUmakefile") return SupportLang::Make;
  if (name == "Justfile" || name == "justfile") return SupportLang::Just;
  if (name == "Dockerfile" || name == "dockerfile" || name == "Containerfile" || name == "containerfile" ||
      name.starts_with("Dockerfile.") || name.starts_with("dockerfile.")) {
    return SupportLang::Dockerfile;
  }
  if (name == "CMakeLists.txt") return SupportLang::CMake;
  if (name == ".emacs") return SupportLang::EmacsLisp;
  std::string_view bare = name.starts_with('.') ? name.substr(1) : name;
  if (std::ranges::find(kShellStartupNames, bare) != std::end(kShellStartupNames)) return SupportLang::Bash;
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return utils::to_valid_utf8(text) == text; }

}  // namespace

std::span<const SupportLang> SupportLang::all() { return kAll; }

std::optional<SupportLang> SupportLang::from_alias(std::string_view alias) {
  std::string key(utils::trim_unicode(alias));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = std::ranges::lower_bound(kAliases, std::string_view(key), {},
                                     &std::pair<std::string_view, SupportLang::Value>::first);
  if (it == std::end(kAliases) || it->first != key) return std::nullopt;
  return SupportLang(it->second);
}

std::string_view SupportLang::canonical_name() const { return kLanguages[index()].name; }

std::string_view SupportLang::grammar_entry() const { return kLanguages[index()].entry; }

const TSLanguage* SupportLang::grammar() const {
  GrammarFn fn = kLanguages[index()].grammar;
  return fn ? fn() : nullptr;
}

std::optional<SupportLang> from_extension(std::string_view path) {
  std::optional<std::string_view> name = utils::last_name(path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  if (auto lang = from_file_name(*name)) return lang;

  // A name whose only dot is its first character has no extension.
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name->substr(dot + 1);
  for (std::size_t i = 0; i < SupportLang::count; ++i) {
    for (std::string_view listed : kLanguages[i].extensions) {
      if (listed.empty()) break;
      if (listed == extension) return kAll[i];
    }
  }
  return std::nullopt;
}

}  // namespace ravlin::tovik::ast::language
