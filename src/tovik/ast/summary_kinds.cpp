/*
 * Answers three questions about a syntax tree's node kinds, language by language: which kind is
 * the comment, which kinds are import-like statements, and which kinds may be elided. The answers
 * are constant tables picked by a switch on the language, with no mutable state, so calls need no
 * order. A language without a case gets no comment kind or an empty list, never an error.
 * is_elidable_kind searches what elidable_kinds returns; the other two lookups stand alone.
 * Coverage differs between them: Fortran has a comment kind and a grouped kind but nothing
 * elidable.
 */
#include "tovik/ast/summary.hpp"

#include <algorithm>

// Node kinds per language, as the grammars that the language table links name
// them. A kind that a grammar never produces simply never matches.
namespace ravlin::tovik::ast::summary {
namespace {

// The tables are arrays with static storage holding views of string literals, so a span over one
// stays valid for the whole run. The bounds come from the initialisers and a span takes its length
// from the array type, so adding a name needs no count changed elsewhere.
constexpr std::string_view kGroupedC[] = {"preproc_include"};
constexpr std::string_view kGroupedCpp[] = {"preproc_include"};
constexpr std::string_view kGroupedCSharp[] = {"using_directive"};
// A single kind stands for both directives, so a Dart export matches just as an import does.
constexpr std::string_view kGroupedDart[] = {"import_or_export"};
constexpr std::string_view kGroupedFortran[] = {"use_statement"};
constexpr std::string_view kGroupedGo[] = {"import_declaration"};
constexpr std::string_view kGroupedJava[] = {"import_declaration"};
constexpr std::string_view kGroupedJavaScript[] = {"import_statement"};
// Julia brings names in with either `using` or `import`, and each statement has its own kind, so
// both must be listed.
constexpr std::string_view kGroupedJulia[] = {"import_statement", "using_statement"};
constexpr std::string_view kGroupedObjC[] = {"import_declaration", "preproc_include"};
constexpr std::string_view kGroupedOCaml[] = {"open_module"};
constexpr std::string_view kGroupedPhp[] = {"namespace_use_declaration"};
constexpr std::string_view kGroupedProtobuf[] = {"import"};
// `import os`, `from os import path` and `from __future__ import annotations` parse to three
// different kinds. Dropping one would make that form look like an ordinary statement to a user of
// grouped_kinds.
constexpr std::string_view kGroupedPython[] = {"future_import_statement", "import_from_statement", "import_statement"};
constexpr std::string_view kGroupedRust[] = {"extern_crate_declaration", "use_declaration"};
constexpr std::string_view kGroupedScala[] = {"import", "import_declaration"};
constexpr std::string_view kGroupedSolidity[] = {"import_directive"};
constexpr std::string_view kGroupedSwift[] = {"import_declaration"};
constexpr std::string_view kGroupedTsx[] = {"import_statement"};
constexpr std::string_view kGroupedTypeScript[] = {"import_statement"};

// Many elidable entries name a body or a literal rather than the declaration around it, so the
// signature stays outside the matched node: in C's `int f() { return 1; }` only `{ return 1; }` is
// the compound_statement. Others, such as Ruby's method, name the whole construct, and the match
// then takes in its header. The search is linear, so the order within a table carries no meaning.
constexpr std::string_view kElidableAstro[] = {"element", "frontmatter_js_block", "script_element", "style_element"};
constexpr std::string_view kElidableBash[] = {
    "array", "case_statement", "compound_statement", "do_group", "heredoc_body", "if_statement", "subshell"};
// The braces of a struct, an enum and an initialiser each have their own kind, so each needs an
// entry. Adjacent literals such as "a" "b" form one concatenated_string whose parts are
// string_literal nodes, so a match can lie inside another match.
constexpr std::string_view kElidableC[] = {"compound_statement",     "concatenated_string", "enumerator_list",
                                           "field_declaration_list", "initializer_list",    "string_literal"};
constexpr std::string_view kElidableCMake[] = {"argument_list", "body"};
// C's names plus three more. declaration_list is the braced body of a namespace or an `extern "C"`
// block, so one match can enclose nearly a whole file, with the function bodies matching again
// inside it.
constexpr std::string_view kElidableCpp[] = {"compound_statement", "concatenated_string",    "declaration_list",
                                             "enumerator_list",    "field_declaration_list", "initializer_list",
                                             "raw_string_literal", "requires_clause",        "string_literal"};
// Unlike the C and C++ tables this one has no string_literal: of the string forms, only
// interpolated and raw strings qualify.
constexpr std::string_view kElidableCSharp[] = {"array_initializer_expression",
                                                "block",
                                                "declaration_list",
                                                "enum_member_declaration_list",
                                                "initializer_expression",
                                                "interpolated_string_expression",
                                                "raw_string_literal",
                                                "switch_expression"};
constexpr std::string_view kElidableDart[] = {
    "block",        "class_body", "enum_body",          "extension_body", "function_expression_body",
    "list_literal", "mixin_body", "set_or_map_literal", "string_literal"};
// Clojure code is itself made of these literals, so whole definitions match, name included: `(defn
// f [x] x)` is a list_lit with the vec_lit `[x]` inside it.
constexpr std::string_view kElidableClojure[] = {"list_lit", "map_lit", "set_lit", "str_lit", "vec_lit"};
constexpr std::string_view kElidableCss[] = {"block", "keyframe_block_list"};
constexpr std::string_view kElidableDockerfile[] = {"shell_command"};
// Definitions and special forms have kinds of their own beside list, so the list entry alone would
// not match a function or macro definition.
constexpr std::string_view kElidableEmacsLisp[] = {"bytecode", "function_definition",    "hash_table",
                                                   "list",     "macro_definition",       "special_form",
                                                   "string",   "string_text_properties", "vector"};
// In Elixir `def` and `defmodule` are macro calls, not syntax of their own, so there is no
// function body kind to name. do_block matches the `do ... end` part of all such calls alike.
constexpr std::string_view kElidableElixir[] = {"do_block", "list", "map", "sigil", "string"};
constexpr std::string_view kElidableErlang[] = {"case_expr", "fun_decl",     "if_expr",     "list",
                                                "map_expr",  "receive_expr", "record_decl", "tuple"};
// import_spec_list is the parenthesised part of an import, so `import "fmt"` has none. The
// import_declaration around it is a grouped kind and not an elidable one, so the two lookups match
// different levels of the same import. const_declaration and var_declaration cover the keyword
// too, and match a single `const n = 1` as well as a parenthesised group.
constexpr std::string_view kElidableGo[] = {"block",
                                            "composite_literal",
                                            "const_declaration",
                                            "expression_switch_statement",
                                            "field_declaration_list",
                                            "import_spec_list",
                                            "interface_type",
                                            "interpreted_string_literal",
                                            "raw_string_literal",
                                            "select_statement",
                                            "type_switch_statement",
                                            "var_declaration"};
constexpr std::string_view kElidableGraphQL[] = {"enum_values_definition", "fields_definition",
                                                 "input_fields_definition", "schema_definition"};
// Haskell has no case in grouped_kinds; its import section is reached only here, through the
// single kind imports.
constexpr std::string_view kElidableHaskell[] = {"case",     "class", "data_type", "do",          "function", "imports",
                                                 "instance", "let",   "list",      "local_binds", "tuple"};
constexpr std::string_view kElidableHcl[] = {"body", "object"};
constexpr std::string_view kElidableHtml[] = {"element", "script_element", "style_element"};
// A constructor's braces have a kind separate from block. Without constructor_body, methods would
// match by their bodies and constructors would not.
constexpr std::string_view kElidableJava[] = {"annotation_type_body", "array_initializer", "block",
                                              "class_body",           "constructor_body",  "enum_body",
                                              "interface_body",       "string_literal",    "switch_block"};
// The JavaScript, TSX and TypeScript tables hold the same twelve names in three separate arrays,
// so a change meant for the whole family has to be made three times. Entries foreign to one
// member, such as interface_body in plain JavaScript, cost only a comparison.
constexpr std::string_view kElidableJavaScript[] = {"array",
                                                    "class_body",
                                                    "enum_body",
                                                    "function_body",
                                                    "interface_body",
                                                    "jsx_element",
                                                    "jsx_self_closing_element",
                                                    "object",
                                                    "object_type",
                                                    "statement_block",
                                                    "switch_body",
                                                    "template_string"};
// Only containers are listed. In `{"a": [1, 2]}` the outer object and the inner array both match,
// while the key and the numbers do not.
constexpr std::string_view kElidableJson[] = {"array", "object"};
constexpr std::string_view kElidableJust[] = {"recipe_body"};
constexpr std::string_view kElidableJulia[] = {"do_clause",      "function_definition", "module_definition",
                                               "string_literal", "struct_definition",   "vector_expression"};
// As with Haskell, the imports are covered by one elidable kind, import_list, and Kotlin has no
// case in grouped_kinds.
constexpr std::string_view kElidableKotlin[] = {"class_body",     "collection_literal", "enum_class_body",
                                                "function_body",  "import_list",        "multi_line_string_literal",
                                                "when_expression"};
constexpr std::string_view kElidableLua[] = {"block", "string", "table_constructor"};
constexpr std::string_view kElidableMake[] = {"recipe"};
constexpr std::string_view kElidableMarkdown[] = {"fenced_code_block", "list", "pipe_table"};
constexpr std::string_view kElidableNix[] = {"attrset_expression", "indented_string_expression", "let_expression",
                                             "list_expression"};
constexpr std::string_view kElidableObjC[] = {"array_literal",      "class_implementation", "class_interface",
                                              "compound_statement", "dictionary_literal",   "initializer_list",
                                              "instance_variables", "protocol_declaration", "string_literal"};
// match_expression and match_case nest: a whole match qualifies, and so does a single arm inside
// it.
constexpr std::string_view kElidableOCaml[] = {"let_expression",   "list_expression",    "match_case",
                                               "match_expression", "record_declaration", "signature",
                                               "structure",        "value_definition",   "variant_declaration"};
constexpr std::string_view kElidableOdin[] = {"block", "enum_declaration", "struct", "struct_declaration",
                                              "union_declaration"};
constexpr std::string_view kElidablePhp[] = {"array_creation_expression",
                                             "compound_statement",
                                             "declaration_list",
                                             "enum_declaration_list",
                                             "heredoc",
                                             "match_block",
                                             "nowdoc"};
constexpr std::string_view kElidablePowerShell[] = {
    "array_expression", "class_statement", "expandable_here_string_literal", "hash_literal_expression", "param_block",
    "script_block",     "statement_block", "verbatim_here_string_characters"};
constexpr std::string_view kElidableProtobuf[] = {"enum_body", "message_body", "oneof", "service"};
// Besides blocks and literals this lists bracketed constructs that can run over several lines,
// such as parameters, argument_list and subscript. A docstring is an ordinary string node, so the
// string entry covers it. import_from_statement is also a grouped kind and so answers to both
// lookups, whereas import_statement is grouped only.
constexpr std::string_view kElidablePython[] = {"argument_list",
                                                "block",
                                                "dictionary",
                                                "dictionary_comprehension",
                                                "generator_expression",
                                                "import_from_statement",
                                                "list",
                                                "list_comprehension",
                                                "parameters",
                                                "parenthesized_expression",
                                                "set",
                                                "set_comprehension",
                                                "string",
                                                "subscript",
                                                "tuple"};
// The call entry is broad: `c(1, 2)` and `library(x)` match alike, whatever function is called.
constexpr std::string_view kElidableR[] = {"braced_expression", "call", "string"};
constexpr std::string_view kElidableRuby[] = {"array",    "block", "body_statement", "case",
                                              "do_block", "hash",  "heredoc_body",   "method"};
// Macro arguments are kept as raw tokens, so `vec![1, 2]` matches through token_tree and not
// through array_expression. The fields of a struct have two kinds, braced for `{ x: u8 }` and
// ordered for the tuple form `(u8, u8)`. use_list is the braced part of `use a::{b, c}`, inside
// the grouped use_declaration.
constexpr std::string_view kElidableRust[] = {"array_expression",
                                              "block",
                                              "declaration_list",
                                              "enum_variant_list",
                                              "field_declaration_list",
                                              "macro_definition",
                                              "match_block",
                                              "ordered_field_declaration_list",
                                              "raw_string_literal",
                                              "struct_expression",
                                              "token_tree",
                                              "tuple_expression",
                                              "use_list",
                                              "where_clause"};
constexpr std::string_view kElidableScala[] = {
    "block", "collection_literal", "enum_body", "for_expression", "match_expression", "string", "template_body"};
constexpr std::string_view kElidableSolidity[] = {"contract_body", "enum_body", "function_body", "struct_body"};
constexpr std::string_view kElidableSql[] = {"case", "column_definitions"};
// Shorter than the Python table despite the similar syntax: tuples, argument lists and
// comprehensions have no entry here.
constexpr std::string_view kElidableStarlark[] = {"block", "dictionary", "list", "string"};
constexpr std::string_view kElidableSvelte[] = {"element", "script_element", "style_element"};
constexpr std::string_view kElidableSwift[] = {
    "array_literal", "class_body",     "computed_property",         "dictionary_literal", "enum_class_body",
    "function_body", "lambda_literal", "multi_line_string_literal", "protocol_body"};
constexpr std::string_view kElidableTlaPlus[] = {"let_in", "module", "theorem"};
constexpr std::string_view kElidableTsx[] = {"array",
                                             "class_body",
                                             "enum_body",
                                             "function_body",
                                             "interface_body",
                                             "jsx_element",
                                             "jsx_self_closing_element",
                                             "object",
                                             "object_type",
                                             "statement_block",
                                             "switch_body",
                                             "template_string"};
constexpr std::string_view kElidableTypeScript[] = {"array",
                                                    "class_body",
                                                    "enum_body",
                                                    "function_body",
                                                    "interface_body",
                                                    "jsx_element",
                                                    "jsx_self_closing_element",
                                                    "object",
                                                    "object_type",
                                                    "statement_block",
                                                    "switch_body",
                                                    "template_string"};
constexpr std::string_view kElidableVerilog[] = {
    "case_statement", "function_declaration", "list_of_port_declarations", "module_declaration",
    "seq_block",      "task_declaration"};
// The HTML and Svelte names plus template_element. Elements nest, so in `<ul><li>a</li></ul>` both
// the outer and the inner one match.
constexpr std::string_view kElidableVue[] = {"element", "script_element", "style_element", "template_element"};
constexpr std::string_view kElidableXml[] = {"element"};
// Names are compared with case, and these are capitalised, so a "block" copied from another table
// would match nothing.
constexpr std::string_view kElidableZig[] = {"Block", "ContainerDecl", "InitList"};

}  // namespace

// The result is a single exact kind name, viewed in a string literal and so valid after the call.
// No value means that no kind is listed for the language, not that it lacks comments: Bash and
// HTML end up there too.
std::optional<std::string_view> comment_kind(SupportLang lang) {
  switch (lang.value()) {
    case SupportLang::C:
    case SupportLang::Cpp:
    case SupportLang::CSharp:
    case SupportLang::EmacsLisp:
    case SupportLang::Fortran:
    case SupportLang::Go:
    case SupportLang::JavaScript:
    case SupportLang::Lua:
    case SupportLang::ObjC:
    case SupportLang::Php:
    case SupportLang::Python:
    case SupportLang::Ruby:
    case SupportLang::Swift:
    case SupportLang::Tsx:
    case SupportLang::TypeScript:
      return "comment";
    case SupportLang::Java:
    case SupportLang::Kotlin:
    case SupportLang::Rust:
    case SupportLang::Scala:
      return "block_comment";
    default:
      return std::nullopt;
  }
}

// Each case turns its array into a span of the full length without copying: C yields one name,
// Julia two. Callers compare node kinds against the names themselves, as there is no counterpart
// to is_elidable_kind for this list.
std::span<const std::string_view> grouped_kinds(SupportLang lang) {
  switch (lang.value()) {
    case SupportLang::C:
      return kGroupedC;
    case SupportLang::Cpp:
      return kGroupedCpp;
    case SupportLang::CSharp:
      return kGroupedCSharp;
    case SupportLang::Dart:
      return kGroupedDart;
    case SupportLang::Fortran:
      return kGroupedFortran;
    case SupportLang::Go:
      return kGroupedGo;
    case SupportLang::Java:
      return kGroupedJava;
    case SupportLang::JavaScript:
      return kGroupedJavaScript;
    case SupportLang::Julia:
      return kGroupedJulia;
    case SupportLang::ObjC:
      return kGroupedObjC;
    case SupportLang::OCaml:
      return kGroupedOCaml;
    case SupportLang::Php:
      return kGroupedPhp;
    case SupportLang::Protobuf:
      return kGroupedProtobuf;
    case SupportLang::Python:
      return kGroupedPython;
    case SupportLang::Rust:
      return kGroupedRust;
    case SupportLang::Scala:
      return kGroupedScala;
    case SupportLang::Solidity:
      return kGroupedSolidity;
    case SupportLang::Swift:
      return kGroupedSwift;
    case SupportLang::Tsx:
      return kGroupedTsx;
    case SupportLang::TypeScript:
      return kGroupedTypeScript;
    // An empty span lets callers loop or search without a special case. The default label also
    // keeps the compiler from warning about an unhandled enumerator, so a newly added language
    // compiles quietly and has no grouped kinds until it gets a case.
    default:
      return {};
  }
}

// A table takes effect only through its case here, so the two have to be added together. Being
// listed says just that a kind qualifies; neither the length of a node nor its position is looked
// at.
std::span<const std::string_view> elidable_kinds(SupportLang lang) {
  switch (lang.value()) {
    case SupportLang::Astro:
      return kElidableAstro;
    case SupportLang::Bash:
      return kElidableBash;
    case SupportLang::C:
      return kElidableC;
    case SupportLang::CMake:
      return kElidableCMake;
    case SupportLang::Cpp:
      return kElidableCpp;
    case SupportLang::CSharp:
      return kElidableCSharp;
    case SupportLang::Dart:
      return kElidableDart;
    case SupportLang::Clojure:
      return kElidableClojure;
    case SupportLang::Css:
      return kElidableCss;
    case SupportLang::Dockerfile:
      return kElidableDockerfile;
    case SupportLang::EmacsLisp:
      return kElidableEmacsLisp;
    case SupportLang::Elixir:
      return kElidableElixir;
    case SupportLang::Erlang:
      return kElidableErlang;
    case SupportLang::Go:
      return kElidableGo;
    case SupportLang::GraphQL:
      return kElidableGraphQL;
    case SupportLang::Haskell:
      return kElidableHaskell;
    case SupportLang::Hcl:
      return kElidableHcl;
    case SupportLang::Html:
      return kElidableHtml;
    case SupportLang::Java:
      return kElidableJava;
    case SupportLang::JavaScript:
      return kElidableJavaScript;
    case SupportLang::Json:
      return kElidableJson;
    case SupportLang::Just:
      return kElidableJust;
    case SupportLang::Julia:
      return kElidableJulia;
    case SupportLang::Kotlin:
      return kElidableKotlin;
    case SupportLang::Lua:
      return kElidableLua;
    case SupportLang::Make:
      return kElidableMake;
    case SupportLang::Markdown:
      return kElidableMarkdown;
    case SupportLang::Nix:
      return kElidableNix;
    case SupportLang::ObjC:
      return kElidableObjC;
    case SupportLang::OCaml:
      return kElidableOCaml;
    case SupportLang::Odin:
      return kElidableOdin;
    case SupportLang::Php:
      return kElidablePhp;
    case SupportLang::PowerShell:
      return kElidablePowerShell;
    case SupportLang::Protobuf:
      return kElidableProtobuf;
    case SupportLang::Python:
      return kElidablePython;
    case SupportLang::R:
      return kElidableR;
    case SupportLang::Ruby:
      return kElidableRuby;
    case SupportLang::Rust:
      return kElidableRust;
    case SupportLang::Scala:
      return kElidableScala;
    case SupportLang::Solidity:
      return kElidableSolidity;
    case SupportLang::Sql:
      return kElidableSql;
    case SupportLang::Starlark:
      return kElidableStarlark;
    case SupportLang::Svelte:
      return kElidableSvelte;
    case SupportLang::Swift:
      return kElidableSwift;
    case SupportLang::TlaPlus:
      return kElidableTlaPlus;
    case SupportLang::Tsx:
      return kElidableTsx;
    case SupportLang::TypeScript:
      return kElidableTypeScript;
    case SupportLang::Verilog:
      return kElidableVerilog;
    case SupportLang::Vue:
      return kElidableVue;
    case SupportLang::Xml:
      return kElidableXml;
    case SupportLang::Zig:
      return kElidableZig;
    default:
      return {};
  }
}

// Matches the whole name exactly, never a prefix. For Go, "import_spec_list" is found as the sixth
// of twelve names and gives true; "import_declaration" runs to the end and gives false. A language
// with no list gives false for every kind.
bool is_elidable_kind(SupportLang lang, std::string_view kind) {
  // The two calls make separate spans, and their iterators can be compared only because both view
  // the same static array. A span's iterators also outlive the temporary span itself. Returning a
  // freshly built container from elidable_kinds would break both points.
  return std::ranges::find(elidable_kinds(lang), kind) != elidable_kinds(lang).end();
}

}  // namespace ravlin::tovik::ast::summary
