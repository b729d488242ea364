/*
 * Pins down the table of supported languages and the two ways into it: by alias, as a user would
 * type a language, and by path, as a file is recognised. The table test fixes the size, the order
 * and some grammar entry names, and ties each entry's index to its position. The lookup tests run
 * rows of input and expected canonical name through two small helpers, which turn a found language
 * into its name and a miss into nullopt. Their rows therefore compare and print as plain strings.
 */
#include "tovik/ast/language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace ravlin::tovik::ast::language {
namespace {

// The name is copied into a string, so that the result compares directly with the expected column
// of the rows.
std::optional<std::string> alias_name(std::string_view alias) {
  auto lang = SupportLang::from_alias(alias);
  return lang ? std::optional<std::string>(lang->canonical_name()) : std::nullopt;
}

std::optional<std::string> extension_name(std::string_view path) {
  auto lang = from_extension(path);
  return lang ? std::optional<std::string>(lang->canonical_name()) : std::nullopt;
}

TEST(SupportLang, TableOrderNamesAndEntries) {
  // An ASSERT, because the fixed position 30 below may only be read once the size is known.
  ASSERT_EQ(SupportLang::all().size(), 57u);
  EXPECT_EQ(SupportLang::all().front().canonical_name(), "astro");
  EXPECT_EQ(SupportLang::all()[30].canonical_name(), "nix");
  EXPECT_EQ(SupportLang::all().back().canonical_name(), "zig");
  // These entries cannot be derived from the canonical name: csharp has c_sharp, php has php_only,
  // emacs-lisp has elisp and protobuf has proto.
  EXPECT_EQ(SupportLang(SupportLang::CSharp).grammar_entry(), "tree_sitter_c_sharp");
  EXPECT_EQ(SupportLang(SupportLang::Php).grammar_entry(), "tree_sitter_php_only");
  EXPECT_EQ(SupportLang(SupportLang::EmacsLisp).grammar_entry(), "tree_sitter_elisp");
  EXPECT_EQ(SupportLang(SupportLang::Protobuf).grammar_entry(), "tree_sitter_proto");

  std::set<std::string_view> names;
  for (std::size_t i = 0; i < SupportLang::all().size(); ++i) {
    SupportLang lang = SupportLang::all()[i];
    EXPECT_EQ(lang.index(), i);
    // insert reports false in second when the name is already there, so this catches two languages
    // sharing a canonical name.
    EXPECT_TRUE(names.insert(lang.canonical_name()).second) << lang.canonical_name();
    // Every canonical name is an alias of its own language.
    EXPECT_EQ(SupportLang::from_alias(lang.canonical_name()), lang) << lang.canonical_name();
  }
}

TEST(SupportLang, FromAlias) {
  struct Case {
    std::string_view alias;
    std::optional<std::string> expected;
  };
  // The rows show the order of steps: white space is trimmed at both ends, ASCII letters are
  // compared without case, and then the whole alias has to match. Inner spaces stay, so "t s"
  // finds nothing, and neither does a longer word such as "typescriptx".
  const Case cases[] = {
      {"TypeScript", "typescript"},
      {"  ts  ", "typescript"},
      {"TS", "typescript"},
      {"\u00a0ts\u2003", "typescript"},  // Unicode white space is trimmed too
      {"\tYML\n", "yaml"},
      {"bzl", "starlark"},
      {"bazel", "starlark"},
      {"c++", "cpp"},
      {"C#", "csharp"},
      {"golang", "go"},
      {"tla+", "tlaplus"},
      {"Objective-C", "objc"},
      {"emacslisp", "emacs-lisp"},
      {"clojurescript", "clojure"},
      {"plist", "xml"},
      {"just", "just"},
      {"justfile", "just"},
      {"re", "regex"},
      {"regex", "regex"},
      {"h", "c"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"typescriptx", std::nullopt},
      {"t s", std::nullopt},
      {"\xef\xbc\xb4S", std::nullopt},  // fullwidth T is not an ASCII letter
      {"sql3", std::nullopt},
      {"hpp ", "cpp"},
  };
  for (const Case& c : cases) EXPECT_EQ(alias_name(c.alias), c.expected) << "alias '" << c.alias << "'";
}

TEST(FromExtension, FileNamesAndExtensions) {
  struct Case {
    std::string_view path;
    std::optional<std::string> expected;
  };
  // Unlike aliases, paths are matched with case: F90 is found because that spelling is known,
  // while F77 and TS are not. Only the last extension counts, so a.tar.gz is looked up as gz.
  // Dockerfile accepts any of the suffixes tried here, but makefile.am is not taken for a
  // makefile.
  const Case cases[] = {
      {"src/main.ts", "typescript"},
      {"src/main.TS", std::nullopt},  // extensions are case-sensitive
      {"a.f90", "fortran"},
      {"a.F90", "fortran"},
      {"a.F77", std::nullopt},
      {"rules.bzl", "python"},  // python comes before starlark
      {"BUILD.star", "starlark"},
      {"a.h", "c"},
      {"a.m", "objc"},
      {"a.v", "verilog"},
      {"a.scss", "css"},
      {"a.mdx", "markdown"},
      {"icon.svg", "xml"},
      {"Info.plist", "xml"},
      {"a.env", "bash"},
      {"a.tmux", "bash"},
      {"x.hpp", "cpp"},
      {"kernel.cu", "cpp"},
      {"a.tar.gz", std::nullopt},
      {"flake.nix", "nix"},
      {".env", std::nullopt},  // its only dot is the first character
      {".zshrc", "bash"},
      {"zshrc", "bash"},
      {".profile", "bash"},
      {"/home/u/.bash_profile", "bash"},
      {"..bashrc", std::nullopt},  // only one leading dot is removed
      {"emacs", std::nullopt},
      {".emacs", "emacs-lisp"},
      {"Dockerfile", "dockerfile"},
      {"Dockerfile.dev", "dockerfile"},
      {"docker/dockerfile.prod", "dockerfile"},
      {"Dockerfile.", "dockerfile"},
      {"Containerfile", "dockerfile"},
      {"app.dockerfile", "dockerfile"},
      {"DOCKERFILE", std::nullopt},
      {"deep/dir/Makefile", "make"},
      {"GNUmakefile", "make"},
      {"makefile.am", std::nullopt},
      {"rules.mk", "make"},
      {"Justfile", "just"},
      {"CMakeLists.txt", "cmake"},
      {"cmakelists.txt", std::nullopt},
      {"x.cmake", "cmake"},
      {"dir/x.nix/", "nix"},  // trailing separators do not hide the name
      {"dir/x.nix/.", "nix"},
      {"x.nix/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"name.", std::nullopt},
      {"\xff.py", std::nullopt},  // file name not valid UTF-8
      {"\xff/a.py", "python"},    // only the file name is looked at
  };
  for (const Case& c : cases) EXPECT_EQ(extension_name(c.path), c.expected) << "path '" << c.path << "'";
}

}  // namespace
}  // namespace ravlin::tovik::ast::language
