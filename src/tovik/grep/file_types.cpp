/*
 * Decides by file name whether a walked file belongs to the types a search keeps or drops. A
 * builder gathers type names and their globs in a sorted map, and the chosen types in a separate
 * list that keeps call order. build() flattens the globs of the chosen types into one glob set,
 * with a parallel vector recording which choice each glob came from. matched() runs the last path
 * component through that set and maps the hits back to choices, the latest one winning. An
 * included type must be defined before the definition that includes it, while a chosen type needs
 * its definition only when build() runs.
 */
#include "tovik/grep/file_types.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace ravlin::tovik::grep {

namespace {

struct BuiltinType {
  const char* name;
  // An initializer_list only points at its elements. The arrays behind the table below last as
  // long as the table itself, but a BuiltinType built from a temporary list and kept longer would
  // dangle.
  std::initializer_list<const char*> globs;
};

// The usual file names and extensions of each language and format. A file may
// belong to several types (a ".h" header is C, C++ and Objective-C).
const BuiltinType kBuiltinTypes[] = {
    {"ada", {"*.adb", "*.ads"}},
    {"agda", {"*.agda", "*.lagda"}},
    {"asciidoc", {"*.adoc", "*.asc", "*.asciidoc"}},
    {"asm", {"*.asm", "*.s", "*.S"}},
    {"avro", {"*.avdl", "*.avpr", "*.avsc"}},
    {"awk", {"*.awk"}},
    {"bat", {"*.bat", "*.cmd"}},
    {"bazel", {"*.bazel", "*.bzl", "BUILD", "WORKSPACE", ".bazelrc", "MODULE.bazel"}},
    {"bitbake", {"*.bb", "*.bbappend", "*.bbclass"}},
    {"c", {"*.c", "*.h"}},
    {"cabal", {"*.cabal", "cabal.project"}},
    {"clojure", {"*.clj", "*.cljc", "*.cljs", "*.edn"}},
    {"cmake", {"*.cmake", "CMakeLists.txt", "CMakePresets.json"}},
    {"cobol", {"*.cbl", "*.cob", "*.cpy"}},
    {"coffeescript", {"*.coffee", "*.litcoffee"}},
    {"config", {"*.cfg", "*.conf", "*.config", "*.ini"}},
    {"cpp",
     {"*.C", "*.cc", "*.cpp", "*.cxx", "*.c++", "*.h", "*.H", "*.hh", "*.hpp", "*.hxx", "*.h++", "*.inl", "*.ipp",
      "*.tpp", "*.cppm", "*.ixx"}},
    {"crystal", {"*.cr", "shard.yml"}},
    {"csharp", {"*.cs", "*.csx"}},
    {"css", {"*.css"}},
    {"csv", {"*.csv", "*.tsv"}},
    {"cuda", {"*.cu", "*.cuh"}},
    {"cython", {"*.pyx", "*.pxd", "*.pxi"}},
    {"d", {"*.d", "*.di"}},
    {"dart", {"*.dart"}},
    {"dhall", {"*.dhall"}},
    {"diff", {"*.diff", "*.patch"}},
    {"docker", {"Dockerfile", "Dockerfile.*", "*.dockerfile", "*.Dockerfile", "Containerfile", "Containerfile.*"}},
    {"dot", {"*.dot", "*.gv"}},
    {"editorconfig", {".editorconfig"}},
    {"elisp", {"*.el", ".emacs"}},
    {"elixir", {"*.ex", "*.exs", "*.eex", "*.heex", "*.leex"}},
    {"elm", {"*.elm"}},
    {"erb", {"*.erb"}},
    {"erlang", {"*.erl", "*.hrl", "*.escript", "rebar.config", "*.app.src"}},
    {"fennel", {"*.fnl"}},
    {"fish", {"*.fish"}},
    {"fortran",
     {"*.f", "*.F", "*.f77", "*.F77", "*.f90", "*.F90", "*.f95", "*.F95", "*.f03", "*.f08", "*.for", "*.ftn"}},
    {"fsharp", {"*.fs", "*.fsi", "*.fsx", "*.fsscript"}},
    {"git", {".gitattributes", ".gitignore", ".gitmodules", ".gitconfig", ".mailmap"}},
    {"gleam", {"*.gleam"}},
    {"glsl", {"*.glsl", "*.vert", "*.frag", "*.geom", "*.comp", "*.tesc", "*.tese"}},
    {"gn", {"*.gn", "*.gni"}},
    {"go", {"*.go"}},
    {"gomod", {"go.mod", "go.sum", "go.work", "go.work.sum"}},
    {"gradle", {"*.gradle", "*.gradle.kts"}},
    {"graphql", {"*.graphql", "*.graphqls", "*.gql"}},
    {"groovy", {"*.groovy", "*.gvy", "*.gy", "*.gsh", "Jenkinsfile"}},
    {"haml", {"*.haml"}},
    {"handlebars", {"*.hbs", "*.handlebars", "*.mustache"}},
    {"haskell", {"*.hs", "*.lhs", "*.hs-boot", "*.hsc"}},
    {"haxe", {"*.hx", "*.hxml"}},
    {"hcl", {"*.hcl"}},
    {"hlsl", {"*.hlsl", "*.hlsli", "*.fx", "*.fxh"}},
    {"html", {"*.htm", "*.html", "*.xhtml", "*.shtml", "*.ejs"}},
    {"idris", {"*.idr", "*.lidr", "*.ipkg"}},
    {"java", {"*.java", "*.jsp", "*.jspx"}},
    {"jinja", {"*.j2", "*.jinja", "*.jinja2"}},
    {"js", {"*.js", "*.cjs", "*.mjs", "*.jsx"}},
    {"json", {"*.json", "*.jsonc", "*.json5", "*.jsonl", "*.ndjson", "*.geojson", "composer.lock"}},
    {"jsonnet", {"*.jsonnet", "*.libsonnet"}},
    {"julia", {"*.jl"}},
    {"jupyter", {"*.ipynb"}},
    {"just", {"justfile", "Justfile", ".justfile", "*.just"}},
    {"kdl", {"*.kdl"}},
    {"kotlin", {"*.kt", "*.kts"}},
    {"lean", {"*.lean"}},
    {"less", {"*.less"}},
    {"license",
     {"COPYING", "COPYING.*", "LICENSE", "LICENSE.*", "LICENSE-*", "LICENCE", "LICENCE.*", "NOTICE", "UNLICENSE"}},
    {"lilypond", {"*.ly", "*.ily"}},
    {"lisp", {"*.lisp", "*.lsp", "*.cl", "*.asd"}},
    {"log", {"*.log"}},
    {"lua", {"*.lua", ".luacheckrc", "*.rockspec"}},
    {"m4", {"*.m4"}},
    {"make", {"Makefile", "makefile", "GNUmakefile", "Makefile.*", "*.mk", "*.mak", "*.make"}},
    {"man", {"*.[0-9]", "*.[0-9][a-z]", "*.man", "*.mdoc"}},
    {"markdown", {"*.md", "*.markdown", "*.mdown", "*.mkd", "*.mkdn", "*.mdx"}},
    {"matlab", {"*.m"}},
    {"meson", {"meson.build", "meson_options.txt", "meson.options"}},
    {"msbuild", {"*.csproj", "*.fsproj", "*.vbproj", "*.vcxproj", "*.proj", "*.props", "*.targets"}},
    {"nim", {"*.nim", "*.nims", "*.nimble"}},
    {"ninja", {"*.ninja"}},
    {"nix", {"*.nix"}},
    {"nu", {"*.nu"}},
    {"objc", {"*.h", "*.m"}},
    {"objcpp", {"*.h", "*.mm"}},
    {"ocaml", {"*.ml", "*.mli", "*.mll", "*.mly"}},
    {"odin", {"*.odin"}},
    {"org", {"*.org"}},
    {"pascal", {"*.pas", "*.dpr", "*.lpr", "*.dpk"}},
    {"pdf", {"*.pdf"}},
    {"perl", {"*.pl", "*.PL", "*.pm", "*.t", "*.pod", "*.psgi"}},
    {"php", {"*.php", "*.phtml", "*.php3", "*.php4", "*.php5", "*.php7", "*.phps", "*.phpt"}},
    {"pod", {"*.pod"}},
    {"postscript", {"*.ps", "*.eps"}},
    {"powershell", {"*.ps1", "*.psm1", "*.psd1", "*.ps1xml"}},
    {"protobuf", {"*.proto"}},
    {"pug", {"*.pug", "*.jade"}},
    {"puppet", {"*.pp", "*.epp"}},
    {"purescript", {"*.purs"}},
    {"py", {"*.py", "*.pyi", "*.pyw", "SConstruct", "SConscript"}},
    {"qml", {"*.qml"}},
    {"r", {"*.R", "*.r", "*.Rmd", "*.rmd", "*.Rnw", "*.Rprofile", ".Rprofile"}},
    {"racket", {"*.rkt", "*.rktl", "*.rktd"}},
    {"raku", {"*.raku", "*.rakumod", "*.rakutest", "*.rakudoc", "*.p6", "*.pm6", "*.pl6"}},
    {"readme", {"README", "README.*", "readme", "readme.*", "Readme", "Readme.*"}},
    {"reason", {"*.re", "*.rei"}},
    {"rescript", {"*.res", "*.resi"}},
    {"robot", {"*.robot"}},
    {"rst", {"*.rst"}},
    {"ruby",
     {"*.rb", "*.rake", "*.gemspec", "*.ru", "*.rbw", "Gemfile", "Gemfile.lock", "Rakefile", "Guardfile", "Vagrantfile",
      ".irbrc"}},
    {"rust", {"*.rs"}},
    {"sass", {"*.sass", "*.scss"}},
    {"scala", {"*.scala", "*.sc", "*.sbt"}},
    {"scheme", {"*.scm", "*.ss", "*.sld", "*.sls", "*.sps"}},
    {"sh", {"*.sh",          "*.bash",      "*.zsh",        "*.ksh",         "*.csh",    "*.tcsh",  ".bashrc",
            ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".profile", ".zshrc",  ".zshenv",
            ".zprofile",     ".zlogin",     ".zlogout",     ".kshrc",        ".cshrc",   ".tcshrc", ".login",
            ".logout",       "bashrc",      "zshrc",        "zshenv",        "profile"}},
    {"slim", {"*.slim"}},
    {"smarty", {"*.tpl"}},
    {"sml", {"*.sml", "*.sig", "*.fun"}},
    {"solidity", {"*.sol"}},
    {"sql", {"*.sql", "*.psql", "*.pgsql", "*.mysql"}},
    {"stylus", {"*.styl"}},
    {"svelte", {"*.svelte"}},
    {"svg", {"*.svg"}},
    {"swift", {"*.swift"}},
    {"systemd",
     {"*.service", "*.socket", "*.timer", "*.target", "*.mount", "*.automount", "*.path", "*.slice", "*.device",
      "*.swap", "*.scope", "*.network", "*.netdev", "*.link"}},
    {"tcl", {"*.tcl", "*.tk", "*.itcl"}},
    {"terraform", {"*.tf", "*.tfvars", "*.tf.json", "*.tfvars.json"}},
    {"tex", {"*.tex", "*.ltx", "*.sty", "*.cls", "*.bib", "*.bbx", "*.cbx", "*.dtx", "*.ins"}},
    {"texinfo", {"*.texi", "*.texinfo", "*.txi"}},
    {"textile", {"*.textile"}},
    {"thrift", {"*.thrift"}},
    {"toml", {"*.toml", "Cargo.lock", "Pipfile", "poetry.lock", "uv.lock"}},
    {"ts", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
    {"twig", {"*.twig"}},
    {"txt", {"*.txt"}},
    {"typst", {"*.typ"}},
    {"vala", {"*.vala", "*.vapi"}},
    {"vb", {"*.vb", "*.vbs", "*.bas", "*.frm", "*.cls"}},
    {"verilog", {"*.v", "*.vh", "*.sv", "*.svh"}},
    {"vhdl", {"*.vhd", "*.vhdl"}},
    {"vim", {"*.vim", ".vimrc", ".gvimrc", "vimrc", "gvimrc", "_vimrc", "_gvimrc"}},
    {"vue", {"*.vue"}},
    {"wasm", {"*.wat", "*.wast"}},
    {"webidl", {"*.webidl", "*.idl"}},
    {"wgsl", {"*.wgsl"}},
    {"xml",
     {"*.xml", "*.xml.dist", "*.xsd", "*.xsl", "*.xslt", "*.rng", "*.rss", "*.atom", "*.plist", "*.xaml", "*.xib",
      "*.storyboard", "*.wsdl", "*.kml"}},
    {"yaml", {"*.yaml", "*.yml"}},
    {"zig", {"*.zig", "*.zon"}},
    {"zsh", {"*.zsh", ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", "zshrc", "zshenv", "zprofile"}},
};

// The ranges are spelled out in ASCII, so the locale has no influence. Leaving out ':' and ','
// keeps definitions unambiguous, since the first ends the name and the second separates included
// types: "c++" passes, "a:b" and the empty name do not.
bool valid_type_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
  });
}

// Shared by the check in add() and the compilation in build(), so a glob is accepted under the
// same options it is later matched with.
walker::GlobOptions type_glob_options() { return walker::GlobOptions{.literal_separator = true}; }

// Returns a view into the path, so the result lives no longer than the caller's string.
// "src/main.rs" gives "main.rs", and a path without a slash is returned whole.
std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b//" has become "a/b" and yields "b". The path "/"
  // keeps its one slash and yields an empty name.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Builds the list on the first call and hands out the same object afterwards; initialization of a
// function-local static is thread-safe. Going through a map sorts the types by name and would join
// table rows that share a name.
const std::vector<FileTypeDef>& default_file_types() {
  static const std::vector<FileTypeDef> table = [] {
    std::map<std::string, std::vector<std::string>> merged;
    for (const auto& t : kBuiltinTypes) {
      auto& globs = merged[t.name];
      for (const char* g : t.globs) {
        // Compares the text, not the pointers, and keeps the first occurrence, so the globs stay
        // in table order.
        if (std::find(globs.begin(), globs.end(), g) == globs.end()) globs.emplace_back(g);
      }
    }
    std::vector<FileTypeDef> out;
    out.reserve(merged.size());
    // The key of a map entry is const, so the name is copied while the globs can be moved out of
    // the temporary map.
    for (auto& [name, globs] : merged) out.push_back({name, std::move(globs)});
    return out;
  }();
  return table;
}

FileTypeMatcher::FileTypeMatcher() = default;
FileTypeMatcher::~FileTypeMatcher() = default;
// Declaring the move operations suppresses the implicit copies, so a matcher can be moved but not
// copied.
FileTypeMatcher::FileTypeMatcher(FileTypeMatcher&&) noexcept = default;
FileTypeMatcher& FileTypeMatcher::operator=(FileTypeMatcher&&) noexcept = default;

// For example, with "c" selected (index 0) and then "objc" negated (index 1) from the built-in
// table, "x.h" hits a glob of both, index 1 decides and the file is ignored. "x.c" hits only "c"
// and is whitelisted, and "x.py" hits neither and is ignored because a type is selected.
walker::IgnoreMatch FileTypeMatcher::matched(std::string_view path, bool is_dir) const {
  // A directory gets no verdict even when its name looks like a file of some type, such as
  // "foo.rs".
  if (is_dir || selections_.empty()) return walker::IgnoreMatch::None;
  const std::vector<std::size_t> hits = set_.matches(base_name(path));
  // Selecting at least one type makes the selections a closed list, so an unmatched file is
  // dropped. With negated types alone an unmatched file gets no verdict.
  if (hits.empty()) return has_selected_ ? walker::IgnoreMatch::Ignore : walker::IgnoreMatch::None;
  std::size_t decider = 0;
  // Taking the maximum makes the outcome independent of the order in which the set reports its
  // hits. Starting from 0 is sound because hits is not empty here.
  for (const std::size_t glob : hits) decider = std::max(decider, glob_selection_[glob]);
  return selections_[decider].negated ? walker::IgnoreMatch::Ignore : walker::IgnoreMatch::Whitelist;
}

// Merges into what is already there: globs added earlier stay and come first, and a second call
// changes nothing. Called after clear(), it brings a built-in type back.
FileTypeBuilder& FileTypeBuilder::add_defaults() {
  for (const auto& def : default_file_types()) {
    auto& globs = types_[def.name];
    for (const auto& g : def.globs) {
      if (std::find(globs.begin(), globs.end(), g) == globs.end()) globs.push_back(g);
    }
  }
  return *this;
}

FileTypeBuilder& FileTypeBuilder::clear(std::string_view name) {
  // The map's transparent comparator lets find() take the view without building a string.
  // Selections naming the type are left in place, so build() fails unless the type is defined
  // again.
  if (auto it = types_.find(name); it != types_.end()) types_.erase(it);
  return *this;
}

// All checks come before the map is touched, because operator[] creates a missing entry and a
// failed call would otherwise leave an empty type behind.
Result<void> FileTypeBuilder::add(std::string_view name, std::string_view glob) {
  if (!valid_type_name(name)) {
    return fail("invalid type name '{}': use only letters, digits and the characters '_', '-', '+' and '.'", name);
  }
  if (glob.empty()) return fail("empty glob for type '{}'", name);
  // The compiled glob is discarded. Compiling here reports a bad pattern at the definition that
  // brought it in; the map keeps the text, and build() compiles it again.
  TRY(walker::Glob::compile(glob, type_glob_options()));
  auto& globs = types_[std::string(name)];
  if (std::find(globs.begin(), globs.end(), glob) == globs.end()) globs.emplace_back(glob);
  return {};
}

// Only the first colon separates, so "web:*.html" becomes the name "web" and the glob "*.html",
// and later colons stay in the glob. With "web:" the rest is empty, which add() rejects.
Result<void> FileTypeBuilder::add_definition(std::string_view definition) {
  const std::size_t colon = definition.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("invalid definition: expected 'name:glob' or 'name:include:other,types'");
  }
  const std::string_view name = definition.substr(0, colon);
  const std::string_view rest = definition.substr(colon + 1);
  constexpr std::string_view kInclude = "include:";
  // A rest starting with "include:" is always read as an include list, so a glob with that
  // beginning can be given only through add().
  if (!rest.starts_with(kInclude)) return add(name, rest);

  // Every included type must exist before anything is added.
  std::vector<std::string> globs;
  std::string_view list = rest.substr(kInclude.size());
  if (list.empty()) return fail("invalid definition: no type to include");
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, npos as the length takes the whole remaining list. "a,,b" and "a," both
    // produce an empty name and fail on the next check.
    const std::string_view included = list.substr(0, comma);
    auto it = types_.find(included);
    if (included.empty() || it == types_.end()) return fail("unrecognized file type: {}", included);
    // The globs are copied, so later changes to the included type do not reach this one.
    // Collecting them separately also lets a type include itself, which adds nothing new.
    globs.insert(globs.end(), it->second.begin(), it->second.end());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Checked after the includes, so a definition with both a bad name and an unknown included type
  // reports the latter. Nothing has been stored yet at this point.
  if (!valid_type_name(name)) {
    return fail("invalid type name '{}': use only letters, digits and the characters '_', '-', '+' and '.'", name);
  }
  auto& target = types_[std::string(name)];
  for (auto& g : globs) {
    // Drops globs the target already has as well as repeats among the included types: including
    // the built-in "c" and "cpp" adds "*.h" once.
    if (std::find(target.begin(), target.end(), g) == target.end()) target.push_back(std::move(g));
  }
  return {};
}

// The name is not looked up here, so a type may be selected before it is defined; build() reports
// one that is still unknown.
FileTypeBuilder& FileTypeBuilder::select(std::string_view name) {
  selections_.emplace_back(std::string(name), false);
  return *this;
}

// Shares one list with select() because their relative order matters. For "x.h", selecting "c" and
// then negating "objc" ignores the file, while the reverse order whitelists it.
FileTypeBuilder& FileTypeBuilder::negate(std::string_view name) {
  selections_.emplace_back(std::string(name), true);
  return *this;
}

// Returns copies in the map's order, so later changes to the builder do not show in the result.
std::vector<FileTypeDef> FileTypeBuilder::definitions() const {
  std::vector<FileTypeDef> out;
  out.reserve(types_.size());
  for (const auto& [name, globs] : types_) out.push_back({name, globs});
  return out;
}

// Leaves the builder unchanged, so it can be extended and built again. Selecting "c" and negating
// "objc" from the built-in table gives the globs *.c, *.h, *.h, *.m and the glob_selection_ values
// 0, 0, 1, 1. The repeated "*.h" must stay, since each copy stands for another selection.
Result<FileTypeMatcher> FileTypeBuilder::build() const {
  FileTypeMatcher m;
  std::vector<walker::Glob> globs;
  for (const auto& [name, negated] : selections_) {
    auto it = types_.find(name);
    if (it == types_.end()) return fail("unrecognized file type: {}", name);
    // Taken before the push, so it is the index the new selection is about to get.
    const std::size_t index = m.selections_.size();
    m.selections_.push_back({name, negated});
    m.has_selected_ = m.has_selected_ || !negated;
    for (const auto& g : it->second) {
      globs.push_back(TRY(walker::Glob::compile(g, type_glob_options())));
      // Must grow in step with globs, because matched() uses a glob's position in the set as the
      // index into this vector.
      m.glob_selection_.push_back(index);
    }
  }
  // With no selections the set is built from an empty list, and matched() returns before
  // consulting it.
  m.set_ = TRY(walker::GlobSet::build(globs));
  return m;
}

}  // namespace ravlin::tovik::grep
