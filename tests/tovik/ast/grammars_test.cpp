// Every grammar linked into the build loads into the 0.25 runtime and parses
// a small sample of its language without errors.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "tovik/ast/language.hpp"
#include "tovik/ast/summary.hpp"

namespace ravlin::tovik::ast {
namespace {

using language::SupportLang;

// Languages that no usable grammar package provides.
const std::set<std::string> kWithoutGrammar = {"astro",   "cmake",   "clojure", "diff", "dockerfile", "erlang",
                                               "fortran", "graphql", "ini",     "just", "protobuf"};

// Keyed by canonical name. The parsing test below looks up each language that has a grammar here
// and stops at the first one without a row, so linking a new grammar means adding a sample as well
// as taking its name out of kWithoutGrammar. A sample has to parse without a syntax error and give
// the root at least one named child. The order of rows does not matter, since the map sorts its
// keys.
const std::map<std::string, std::string> kSamples = {
    {"bash", "for f in *.txt; do\n  echo \"$f\" | wc -l\ndone\ncat <<EOF\nhi\nEOF\n"},
    {"c", "#include <stdio.h>\nint main(void) { printf(\"%d\\n\", 1); return 0; }\n"},
    {"cpp",
     "#include <vector>\ntemplate <class T> struct S { std::vector<T> v; auto f() const -> int { return 1; } };\n"},
    {"csharp",
     "using System;\nnamespace N { class C { int P { get; set; } void M() => Console.WriteLine($\"{P}\"); } }\n"},
    {"dart", "import 'dart:io';\nvoid main() {\n  final xs = [1, 2];\n  print(xs.length);\n}\n"},
    {"css", "a > b:hover { color: red; }\n@media (max-width: 10px) { .c { margin: 0 } }\n"},
    {"emacs-lisp", "(defun f (x)\n  \"Doc.\"\n  (let ((y 1)) (+ x y)))\n"},
    {"elixir", "defmodule M do\n  def f(x), do: x + 1\n  def g(%{a: a}), do: a\nend\n"},
    {"go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(map[string]int{\"a\": 1})\n}\n"},
    {"haskell", "module M where\n\nimport Data.List\n\nf :: Int -> Int\nf x = case x of\n  0 -> 1\n  _ -> x\n"},
    {"hcl", "resource \"a\" \"b\" {\n  x = [1, 2]\n  y = { k = \"v\" }\n}\n"},
    {"html", "<!DOCTYPE html>\n<html><body><p class=\"x\">Hi</p><script>var a = 1;</script></body></html>\n"},
    {"java", "import java.util.List;\nclass A { int f() { return List.of(1).size(); } }\n"},
    {"javascript", "import x from 'y';\nconst f = async (a) => { await a; return `${a}`; };\n"},
    {"json", "{\"a\": [1, 2.5, true, null], \"b\": {\"c\": \"d\"}}\n"},
    {"julia", "module M\nusing LinearAlgebra\nfunction f(x)\n    return [x, 2x]\nend\nend\n"},
    {"kotlin", "import a.b\nclass C(val x: Int) {\n  fun f() = when (x) { 1 -> \"a\" else -> \"b\" }\n}\n"},
    {"lua", "local t = { a = 1, [2] = 'b' }\nfunction t.f(x) return x end\n"},
    {"make", "all: main.o\n\t$(CC) -o app main.o\n\n.PHONY: all\n"},
    {"markdown", "# Title\n\n- item\n- item\n\n```sh\necho hi\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"},
    {"nix",
     "{ pkgs, lib ? null, ... }@args:\nlet x = 1; in {\n  a.b = [ pkgs.hello \"s${x}\" ''\n    ind ''${x}\n  '' ./p "
     "];\n  inherit (pkgs) git;\n}\n"},
    {"objc", "#import <Foundation/Foundation.h>\n@interface A : NSObject\n- (void)f;\n@end\n"},
    {"ocaml", "open Printf\nlet f x = match x with\n  | 0 -> 1\n  | n -> n\n"},
    {"odin", "package main\n\nimport \"core:fmt\"\n\nmain :: proc() {\n\tfmt.println(\"hi\")\n}\n"},
    {"php", "<?php\nuse A\\B;\nfunction f($x) { return [$x => 1]; }\n"},
    {"powershell", "function Get-X {\n  param($a)\n  $h = @{ k = 1 }\n  Write-Output $a\n}\n"},
    {"python", "import os\nfrom a import (b, c)\n\ndef f(x: int) -> int:\n    return {k: v for k, v in x}\n"},
    {"r", "f <- function(x) {\n  y <- c(1, 2)\n  x + y\n}\n"},
    {"regex", "^(a|b)+[0-9]{2,3}\\d*$"},
    {"ruby", "class A\n  def f(x)\n    [1, 2].map { |y| y + x }\n  end\nend\n"},
    {"rust",
     "use std::fmt;\nfn main() {\n    let v = vec![1, 2];\n    match v.len() { 0 => {}, _ => println!(\"{}\", 1) "
     "}\n}\n"},
    {"scala", "import scala.util.Try\nobject M {\n  def f(x: Int): Int = x match { case 0 => 1; case n => n }\n}\n"},
    {"solidity", "pragma solidity ^0.8.0;\ncontract C {\n  uint x;\n  function f() public { x = 1; }\n}\n"},
    {"sql", "CREATE TABLE t (id INT, name TEXT);\nSELECT id FROM t WHERE name = 'a';\n"},
    {"starlark", "load(\"//a:b.bzl\", \"c\")\n\ndef f(x):\n    return {\"a\": [x]}\n"},
    {"svelte", "<script>\n  let n = 0;\n</script>\n\n<button on:click={() => n++}>{n}</button>\n"},
    {"swift", "import Foundation\nstruct S {\n  var x: Int\n  func f() -> Int { return x }\n}\n"},
    {"toml", "[package]\nname = \"x\"\nversion = \"1.0\"\n\n[deps]\na = { v = 1 }\n"},
    {"tlaplus", "---- MODULE M ----\nEXTENDS Naturals\nVARIABLE x\nInit == x = 0\n====\n"},
    {"tsx", "import React from 'react';\nconst A = (p: { n: number }) => <div className=\"a\">{p.n}</div>;\n"},
    {"typescript",
     "import { a } from 'b';\ninterface I { x: number }\nenum E { A, B }\nconst f = (i: I): number => i.x;\n"},
    {"verilog", "module m(input a, output b);\n  assign b = a;\nendmodule\n"},
    {"vue", "<template>\n  <div>{{ msg }}</div>\n</template>\n\n<script>\nexport default {}\n</script>\n"},
    {"xml", "<?xml version=\"1.0\"?>\n<root a=\"1\"><child>text</child></root>\n"},
    {"yaml", "a: 1\nb:\n  - x\n  - y: [1, 2]\nc: |\n  text\n"},
    {"zig", "const std = @import(\"std\");\npub fn main() void {\n    std.debug.print(\"hi\\n\", .{});\n}\n"},
};

// Comparing two truth values makes this fail in both directions: an unlisted language that has
// lost its grammar gives true against false, and a listed one that has gained a grammar gives
// false against true. EXPECT keeps the loop going, so one run names all languages that are out of
// step.
TEST(Grammars, EveryLanguageHasAGrammarExceptTheKnownGaps) {
  for (SupportLang lang : SupportLang::all()) {
    std::string name(lang.canonical_name());
    EXPECT_EQ(lang.grammar() == nullptr, kWithoutGrammar.contains(name)) << name;
  }
}

TEST(Grammars, EachGrammarLoadsInTheRuntimeAndParsesASample) {
  // Counts the languages that got through all the steps, so that the total at the end can tell a
  // full run from one that skipped too much.
  std::size_t checked = 0;
  for (SupportLang lang : SupportLang::all()) {
    const TSLanguage* grammar = lang.grammar();
    // Not a failure here: which languages may lack a grammar is settled by the test above.
    if (grammar == nullptr) continue;
    std::string name(lang.canonical_name());
    SCOPED_TRACE(name);
    std::uint32_t abi = ts_language_abi_version(grammar);
    // The runtime refuses a grammar whose ABI lies outside this range, and ts_parser_set_language
    // then just returns false. Checking the two bounds first puts the actual number in the test
    // output before the ASSERT below ends the test.
    EXPECT_GE(abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
    EXPECT_LE(abi, TREE_SITTER_LANGUAGE_VERSION);

    // Owned by a smart pointer because a failing ASSERT returns from the test body at once; parser
    // and tree are still released on that way out.
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar));
    auto sample = kSamples.find(name);
    ASSERT_NE(sample, kSamples.end()) << "no sample for " << name;
    const std::string& text = sample->second;
    // The null argument means there is no earlier tree to reuse, so the whole text is parsed. The
    // length is given in bytes, and the text need not end in a null character.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())),
        &ts_tree_delete);
    ASSERT_TRUE(tree);
    TSNode root = ts_tree_root_node(tree.get());
    // The string is allocated by the runtime and belongs to the caller. It has to be freed after
    // the expectation that prints it, and nothing between the two may return early, which is why
    // that check is an EXPECT.
    char* sexp = ts_node_string(root);
    // True for an error anywhere below the root, including a token the parser had to make up as
    // missing, so a sample that was only recovered from does not pass.
    EXPECT_FALSE(ts_node_has_error(root)) << sexp;
    free(sexp);
    // An empty tree has no errors either. Asking for a named child shows that the grammar
    // recognised some structure in the sample.
    EXPECT_GT(ts_node_named_child_count(root), 0u);
    ++checked;
  }
  // With 57 languages and the 11 names in kWithoutGrammar, 46 have to be checked. Without this
  // total, a build in which each lookup gave null would pass the loop without testing anything.
  EXPECT_EQ(checked, SupportLang::count - kWithoutGrammar.size());
}

// Node kinds of the outline tables that the linked grammar never produces;
// they simply never match. Kept explicit so that a grammar update that
// renames a kind the outline relies on is noticed.
const std::map<std::string, std::set<std::string>> kKindsTheGrammarLacks = {
    {"csharp", {"array_initializer_expression"}},
    {"dart", {"mixin_body"}},
    {"javascript", {"enum_body", "function_body", "interface_body", "object_type"}},
    {"kotlin", {"block_comment", "multi_line_string_literal"}},
    {"objc", {"import_declaration"}},
    {"scala", {"collection_literal"}},
    {"tsx", {"function_body"}},
    {"typescript", {"function_body", "jsx_element", "jsx_self_closing_element"}},
    // The grammar with these CamelCase kinds is built for ABI 10 and cannot
    // load; the one linked names its nodes in lower case.
    {"zig", {"Block", "ContainerDecl", "InitList"}},
};

// Compares the node kinds the outline tables ask for with the names the linked grammar knows. The
// tables refer to kinds by plain strings, so a misspelt or renamed kind causes no build error; the
// outline would just stop matching it.
TEST(Grammars, OutlineKindsExistInTheLinkedGrammars) {
  for (SupportLang lang : SupportLang::all()) {
    const TSLanguage* grammar = lang.grammar();
    if (grammar == nullptr) continue;
    std::string name(lang.canonical_name());
    std::set<std::string> produced;
    // Symbol ids are dense and start at 0. Several ids can share one name, which the set folds
    // together. Names of anonymous tokens such as keywords and punctuation are included as well,
    // so this shows that a name exists, not that it belongs to a named node.
    for (std::uint32_t symbol = 0; symbol < ts_language_symbol_count(grammar); ++symbol) {
      produced.insert(ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol)));
    }
    std::set<std::string> wanted;
    for (std::string_view k : summary::elidable_kinds(lang)) wanted.emplace(k);
    for (std::string_view k : summary::grouped_kinds(lang)) wanted.emplace(k);
    // Not each language has a comment kind; one without it adds nothing to the wanted names.
    if (auto comment = summary::comment_kind(lang)) wanted.emplace(*comment);
    std::set<std::string> missing;
    for (const std::string& k : wanted) {
      if (!produced.contains(k)) missing.insert(k);
    }
    auto known = kKindsTheGrammarLacks.find(name);
    // The sets must be equal, not merely contained. For dart, missing has to be exactly
    // mixin_body: a second missing kind fails, and so does an empty set, which means the entry in
    // kKindsTheGrammarLacks is out of date. A language with no entry must miss nothing.
    EXPECT_EQ(missing, known == kKindsTheGrammarLacks.end() ? std::set<std::string>{} : known->second) << name;
  }
}

// The file name alone selects dockerfile, one of the names in kWithoutGrammar. The caller gets an
// error that carries both the canonical name and the grammar's entry symbol, not an empty outline
// that could pass for a file with nothing in it.
TEST(Grammars, ALanguageWithoutGrammarIsAnOutlineError) {
  auto result = summary::summarize_code({.source = "FROM debian\nRUN true\n", .path = "Dockerfile"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "no tree-sitter grammar for dockerfile (tree_sitter_dockerfile) is part of this build");
}

}  // namespace
}  // namespace ravlin::tovik::ast
