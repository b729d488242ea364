/*
 * Decides whether text that parses as Nix also passes checks the grammar leaves out.
 * check_nix_file parses the text, runs ScopeCheck over the whole tree, then makes a second,
 * preorder walk that hands sets and let expressions to DuplicateCheck and tests numbers,
 * comparison chains and paths in place. The scope pass has to come first, since its depth limit
 * bounds the recursion of the second. Both checkers use views and nodes into the SyntaxTree, which
 * must stay alive until they are done.
 */
#include "nix_syntax/check.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "nix_syntax/syntax.hpp"

namespace ravlin::nix_syntax {

namespace {

// Deeper trees are refused rather than walked: the checks below recurse
// through nested set literals.
constexpr std::size_t kMaxDepth = 1500;

// The names Nix binds without a prefix, and the builtins it binds with "__"
// in front ("__add"), as Nix 2.8 has them. A name a newer Nix adds counts as
// undefined: a file using it is not judged, and an edit does not bring it in.
constexpr std::string_view kGlobalNames[] = {
    "abort",          "baseNameOf",   "builtins",     "derivation", "derivationStrict", "dirOf",  "false", "fetchGit",
    "fetchMercurial", "fetchTarball", "fetchTree",    "fromTOML",   "import",           "isNull", "map",   "null",
    "placeholder",    "removeAttrs",  "scopedImport", "throw",      "toString",         "true",
};
constexpr std::string_view kPrefixedBuiltins[] = {
    "add",
    "addErrorContext",
    "all",
    "any",
    "appendContext",
    "attrNames",
    "attrValues",
    "bitAnd",
    "bitOr",
    "bitXor",
    "catAttrs",
    "ceil",
    "compareVersions",
    "concatLists",
    "concatMap",
    "concatStringsSep",
    "currentSystem",
    "currentTime",
    "curPos",
    "deepSeq",
    "div",
    "elem",
    "elemAt",
    "fetchurl",
    "filter",
    "filterSource",
    "findFile",
    "floor",
    "foldl'",
    "fromJSON",
    "functionArgs",
    "genList",
    "genericClosure",
    "getAttr",
    "getContext",
    "getEnv",
    "groupBy",
    "hasAttr",
    "hasContext",
    "hashFile",
    "hashString",
    "head",
    "intersectAttrs",
    "isAttrs",
    "isBool",
    "isFloat",
    "isFunction",
    "isInt",
    "isList",
    "isPath",
    "isString",
    "langVersion",
    "length",
    "lessThan",
    "listToAttrs",
    "mapAttrs",
    "match",
    "mul",
    "nixPath",
    "nixVersion",
    "parseDrvName",
    "partition",
    "path",
    "pathExists",
    "readDir",
    "readFile",
    "replaceStrings",
    "seq",
    "sort",
    "split",
    "splitVersion",
    "storeDir",
    "storePath",
    "stringLength",
    "sub",
    "substring",
    "tail",
    "toFile",
    "toJSON",
    "toPath",
    "toXML",
    "trace",
    "tryEval",
    "typeOf",
    "unsafeDiscardOutputDependency",
    "unsafeDiscardStringContext",
    "unsafeGetAttrPos",
    "zipAttrsWith",
};

// `__add` loses its prefix and is found in the second table, while a bare `add` is unknown.
// `__map` fails too, because `map` is listed only among the global names.
bool is_builtin_name(std::string_view name) {
  for (auto global : kGlobalNames) {
    if (global == name) return true;
  }
  if (!name.starts_with("__")) return false;
  name.remove_prefix(2);
  for (auto builtin : kPrefixedBuiltins) {
    if (builtin == name) return true;
  }
  return false;
}

// Comparison operators do not chain in Nix (`a < b < c` is a syntax error);
// the grammar reads them as left-associative.
int comparison_group(std::string_view op) {
  // Operators that may not follow one another share a number; 0 marks one that is no comparison.
  // `a < b == c` mixes groups 1 and 2 and is accepted.
  if (op == "<" || op == ">" || op == "<=" || op == ">=") return 1;
  if (op == "==" || op == "!=") return 2;
  return 0;
}

bool is_inherit(const Node& node) { return node.kind() == "inherit" || node.kind() == "inherit_from"; }

// The name of a static attribute (an identifier, or a string without
// interpolation, with its escapes resolved, possibly as the only content of
// an interpolation); absent for a dynamic one.
std::optional<std::string> static_name(const Node& attr) {
  if (attr.kind() == "identifier") return std::string(attr.text());
  // ${"name"} is as static as "name".
  if (attr.kind() == "interpolation") {
    auto inner = attr.field("expression");
    // The recursion goes one step at most: it is entered only for a string, and a string that
    // itself holds an interpolation comes back as dynamic.
    return inner && inner->kind() == "string_expression" ? static_name(*inner) : std::nullopt;
  }
  if (attr.kind() != "string_expression") return std::nullopt;
  for (const Node& part : attr.children()) {
    if (part.kind() == "interpolation") return std::nullopt;
  }
  std::string_view raw = attr.text();
  if (raw.size() < 2) return std::nullopt;
  // Escapes are resolved so that two spellings of one name compare equal. `"a\nb"` has four source
  // characters between its quotes and gives a name of three, with a newline in the middle.
  raw = raw.substr(1, raw.size() - 2);
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char c = raw[++i];
      name.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    } else {
      name.push_back(raw[i]);
    }
  }
  return name;
}

std::vector<Node> inherited_names(const Node& inherit) {
  std::vector<Node> names;
  if (auto attrs = inherit.field("attrs")) {
    for (const Node& attr : attrs->children()) {
      if (!attr.is_comment()) names.push_back(attr);
    }
  }
  return names;
}

// Attributes of one set as Nix builds it while parsing: a dotted path
// creates nested sets, and a set literal bound where a set already stands is
// merged into it one level deep.
struct AttrEntry {
  bool is_set = false;  // a set literal, or a set made by a dotted path
  // Such an entry has is_set false and can be neither extended nor merged: after `inherit a;`, the
  // binding `a.b = 1;` is refused.
  bool inherited = false;
  std::map<std::string, AttrEntry> attrs;
};
using AttrMap = std::map<std::string, AttrEntry>;

class DuplicateCheck {
 public:
  explicit DuplicateCheck(std::string_view text) : text_(text) {}

  // Goes through the bindings in source order, so the later of two clashing definitions is the one
  // reported. It recurses through add_binding into set literals bound as values; sets elsewhere,
  // such as in a list, get their own call from the preorder walk.
  Result<AttrMap> build(const Node& owner) {
    AttrMap attrs;
    for (const Node& b : owner.bindings()) {
      if (is_inherit(b)) {
        for (const Node& attr : inherited_names(b)) {
          auto name = static_name(attr);
          if (!name) return fail(located(text_, attr.start(), "dynamic attributes are not allowed in inherit"));
          if (attrs.contains(*name)) return fail(already_defined(attr, {*name}));
          attrs[*name].inherited = true;
        }
        continue;
      }
      TRY_VOID(add_binding(attrs, b));
    }
    return attrs;
  }

 private:
  // Adds one binding the way Nix does; a conflict is reported at the
  // binding, naming its whole path (and the key, for a merge).
  Result<void> add_binding(AttrMap& top, const Node& binding) {
    std::vector<Node> path = binding.attribute_path();
    auto value = binding.binding_value();
    if (path.empty() || !value) return {};
    bool literal = value->is_attrset();
    std::vector<std::string> names;
    for (const Node& attr : path) {
      // Collects the static prefix only. For `a.${x}.b` names is [a] while path has three entries.
      auto name = static_name(attr);
      if (!name) break;
      names.push_back(std::move(*name));
    }
    AttrMap* attrs = &top;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = attrs->find(names[i]);
      // Compares with the full path, not with names, so a static name in front of a dynamic one
      // still makes a set: after `a.${x} = 1;`, a plain `a = 2;` is a conflict.
      if (i + 1 < path.size()) {
        if (it == attrs->end()) {
          it = attrs->emplace(names[i], AttrEntry{.is_set = true, .inherited = false, .attrs = {}}).first;
        } else if (!it->second.is_set || it->second.inherited) {
          return fail(already_defined(path.front(), names));
        }
        attrs = &it->second.attrs;
        continue;
      }
      AttrMap inner;
      if (literal) inner = TRY(build(*value));
      if (it == attrs->end()) {
        attrs->emplace(names[i], AttrEntry{.is_set = literal, .inherited = false, .attrs = std::move(inner)});
        return {};
      }
      // Only two sets can share a name. `a.b = 1; a = { c = 2; };` passes and leaves a with b and
      // c, while `a = 1; a = { };` fails.
      if (!literal || !it->second.is_set || it->second.inherited) return fail(already_defined(path.front(), names));
      // A key present on both sides is a conflict even if both hold sets: `a.b.c = 1; a = { b.d =
      // 2; };` is refused, naming `a.b`.
      for (auto& [key, entry] : inner) {
        if (it->second.attrs.contains(key)) {
          names.push_back(key);
          return fail(already_defined(path.front(), names));
        }
        it->second.attrs.emplace(key, std::move(entry));
      }
      return {};
    }
    // Below a dynamic name everything goes into a set of its own.
    if (literal) TRY_VOID(build(*value));
    return {};
  }

  std::string already_defined(const Node& at, const std::vector<std::string>& path) const {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : ".") + p;
    return located(text_, at.start(), fmt::format("attribute '{}' already defined", joined));
  }

  std::string_view text_;
};

// Variables and the scopes that bind them, walked without recursion.
class ScopeCheck {
 public:
  explicit ScopeCheck(std::string_view text) : text_(text) {}

  Result<void> run(const Node& root) {
    push(root, &scopes_.emplace_back(), 0);
    while (!pending_.empty()) {
      Pending next = pending_.back();
      pending_.pop_back();
      // Depth counts tree nodes, not sets: a binding and its value each add one, so a set bound
      // inside a set lies two levels below it.
      if (next.depth > kMaxDepth) {
        return fail(located(text_, next.node.start(), fmt::format("nesting deeper than {} levels", kMaxDepth)));
      }
      TRY_VOID(visit(next.node, next.scope, next.depth));
    }
    return {};
  }

 private:
  // One link in a chain from the innermost scope outwards; the outermost has a null parent. The
  // visit method that creates a scope fills it before returning, and pending nodes are taken up
  // after that, so lookups see the complete set of names.
  struct Scope {
    const Scope* parent = nullptr;
    std::set<std::string> names;
    bool with = false;
  };
  struct Pending {
    Node node;
    const Scope* scope;
    std::size_t depth;
  };

  void push(const Node& node, const Scope* scope, std::size_t depth) {
    pending_.push_back(Pending{node, scope, depth});
  }

  Scope& child_scope(const Scope* parent) {
    return scopes_.emplace_back(Scope{.parent = parent, .names = {}, .with = false});
  }

  // Accepts at the first scope that binds the name or belongs to a `with`, whose names are not
  // known from the text. Builtins can come last because only existence is asked, not which binding
  // wins.
  Result<void> use(const Node& at, std::string_view name, const Scope* scope) const {
    for (const Scope* s = scope; s; s = s->parent) {
      if (s->with || s->names.contains(std::string(name))) return {};
    }
    if (is_builtin_name(name)) return {};
    return fail(located(text_, at.start(), fmt::format("undefined variable '{}'", name)));
  }

  Result<void> visit(const Node& node, const Scope* scope, std::size_t depth) {
    std::string_view kind = node.kind();
    if (kind == "variable_expression") {
      auto name = node.field("name");
      if (name) TRY_VOID(use(*name, name->text(), scope));
      return {};
    }
    if (kind == "function_expression") return visit_function(node, scope, depth);
    if (kind == "with_expression") {
      // The environment is resolved outside the `with`: in `with x; y`, x must be bound further
      // out or be a builtin, while y is accepted as it stands.
      if (auto env = node.field("environment")) push(*env, scope, depth + 1);
      Scope& inner = child_scope(scope);
      inner.with = true;
      if (auto body = node.field("body")) push(*body, &inner, depth + 1);
      return {};
    }
    if (kind == "let_expression" || kind == "rec_attrset_expression" || kind == "let_attrset_expression") {
      return visit_recursive_bindings(node, scope, depth, kind == "let_expression");
    }
    if (kind == "attrset_expression") {
      // A plain set binds nothing for its own values, so both scopes are the outer one: in `{ a =
      // 1; b = a; }` the second `a` must come from outside.
      for (const Node& b : node.bindings()) TRY_VOID(visit_binding(b, scope, scope, depth));
      return {};
    }
    for (const Node& child : node.children()) {
      if (!child.is_comment()) push(child, scope, depth + 1);
    }
    return {};
  }

  Result<void> visit_function(const Node& node, const Scope* scope, std::size_t depth) {
    Scope& inner = child_scope(scope);
    auto add = [&](const Node& name) -> Result<void> {
      // A failed insert reveals a repeated argument. `{ a, a }: a` fails, and so does `a@{ a }:
      // a`, because the name beside the `@` goes through the same check.
      if (!inner.names.insert(std::string(name.text())).second) {
        return fail(located(text_, name.start(), fmt::format("duplicate formal function argument '{}'", name.text())));
      }
      return {};
    };
    if (auto formals = node.field("formals")) {
      for (const Node& formal : formals->children()) {
        if (formal.kind() != "formal") continue;
        if (auto name = formal.field("name")) TRY_VOID(add(*name));
        // A default may refer to a later argument, as in `{ a ? b, b }: a`. Pushing it before b is
        // added works because it is visited only after this method has returned.
        if (auto fallback = formal.field("default")) push(*fallback, &inner, depth + 1);
      }
    }
    if (auto universal = node.field("universal")) TRY_VOID(add(*universal));
    if (auto body = node.field("body")) push(*body, &inner, depth + 1);
    return {};
  }

  // let, rec { } and let { }: the names they bind are in scope in their own
  // values; names inherited without a source come from the scope outside.
  Result<void> visit_recursive_bindings(const Node& node, const Scope* scope, std::size_t depth, bool is_let) {
    Scope& inner = child_scope(scope);
    std::vector<Node> bindings = node.bindings();
    // Names are gathered before values are visited, so `let a = b; b = 1; in a` resolves. Of a
    // dotted path only the first name becomes a variable: `a.b = 1` binds a.
    for (const Node& b : bindings) {
      if (is_inherit(b)) {
        for (const Node& attr : inherited_names(b)) {
          if (auto name = static_name(attr)) inner.names.insert(*name);
        }
        continue;
      }
      std::vector<Node> path = b.attribute_path();
      if (path.empty()) continue;
      if (auto name = static_name(path.front())) {
        inner.names.insert(*name);
      } else if (is_let) {
        return fail(located(text_, path.front().start(), "dynamic attributes not allowed in let"));
      }
    }
    for (const Node& b : bindings) TRY_VOID(visit_binding(b, scope, &inner, depth));
    if (auto body = node.field("body")) push(*body, &inner, depth + 1);
    return {};
  }

  // For `let inherit x; in x` the inner scope already holds x, so looking there would let a
  // missing x pass as its own definition; hence the separate outer scope.
  Result<void> visit_binding(const Node& b, const Scope* outer, const Scope* inner, std::size_t depth) {
    if (b.kind() == "inherit") {
      for (const Node& attr : inherited_names(b)) {
        if (auto name = static_name(attr)) TRY_VOID(use(attr, *name, outer));
      }
    } else if (b.kind() == "inherit_from") {
      // Only the source of `inherit (s) a;` is checked; whether s has an attribute a is not looked
      // up.
      if (auto from = b.field("expression")) push(*from, inner, depth + 1);
    } else {
      push(b, inner, depth + 1);
    }
    return {};
  }

  std::string_view text_;
  // Pending nodes and child scopes keep pointers to these elements. A deque leaves them in place
  // when it grows at the end; a vector could move them.
  std::deque<Scope> scopes_;
  std::vector<Pending> pending_;
};

}  // namespace

Result<void> check_nix_file(std::string_view text) {
  SyntaxTree tree = TRY(parse_nix(text));
  std::string_view source = tree.text();
  TRY_VOID(ScopeCheck(source).run(tree.root()));

  DuplicateCheck duplicates(source);
  std::optional<Error> problem;
  tree.root().preorder([&](const Node& node) {
    std::string_view kind = node.kind();
    if (node.is_attrset() || kind == "let_expression" || kind == "let_attrset_expression") {
      if (auto built = duplicates.build(node); !built) problem = built.error();
    } else if (kind == "integer_expression") {
      // Nix reads integers as 64-bit signed numbers and refuses larger ones.
      std::string digits(node.text());
      // strtoll reports overflow through errno and does not clear it on success, so an old error
      // would be blamed on this number. 9223372036854775807 passes and 9223372036854775808 is
      // refused.
      errno = 0;
      (void)std::strtoll(digits.c_str(), nullptr, 10);
      if (errno != 0) problem = Error(located(source, node.start(), fmt::format("invalid integer '{}'", digits)));
    } else if (kind == "float_expression") {
      std::string digits(node.text());
      errno = 0;
      (void)std::strtod(digits.c_str(), nullptr);
      if (errno != 0) problem = Error(located(source, node.start(), fmt::format("invalid float '{}'", digits)));
    } else if (kind == "binary_expression") {
      auto op = node.field("operator");
      auto left = node.field("left");
      auto left_op = left && left->kind() == "binary_expression" ? left->field("operator") : std::nullopt;
      int group = op ? comparison_group(op->text()) : 0;
      // The left operand is enough to look at in a left-associative tree: `a < b < c` has `a < b`
      // there, group 1 on both sides. In `(a < b) < c` the left operand is a parenthesized node,
      // so it passes.
      if (group != 0 && left_op && comparison_group(left_op->text()) == group) {
        problem = Error(located(source, op->start(), fmt::format("unexpected '{}'", op->text())));
      }
    } else if (kind == "path_expression" || kind == "hpath_expression") {
      if (node.text().ends_with('/')) {
        problem = Error(located(source, node.start(), fmt::format("path '{}' has a trailing slash", node.text())));
      }
    }
    // Ends the walk at the first problem, so a later node cannot overwrite it.
    return !problem;
  });
  if (problem) return fail(std::move(*problem));
  return {};
}

}  // namespace ravlin::nix_syntax
