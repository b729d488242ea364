// The building blocks of a directory search taken one by one: size limits, override
// globs, file types, shown paths and the walk request built from the
// command line.

#include <gtest/gtest.h>

#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/file_types.hpp"
#include "tovik/grep/overrides.hpp"
#include "tovik/grep/rg_walk.hpp"

namespace ravlin::tovik::grep {
namespace {

using walker::IgnoreMatch;

// Folds both outcomes into one string, the byte count in decimal or "error: " plus the message, so
// one table can hold accepted and refused sizes.
std::string parse_size(std::string_view value) {
  auto r = rg::parse_max_filesize(value);
  return r ? std::to_string(*r) : "error: " + r.error().message();
}

TEST(MaxFilesize, SuffixesOverflowAndErrors) {
  // Suffixes multiply by powers of 1024 in either letter case: "3m" is 3 * 1024 * 1024 = 3145728.
  // The two kinds of overflow differ. 17179869184 is 2^34 and fits in 64 bits, so only its product
  // with 2^30 is clamped to 2^64 - 1, while digits too large on their own are an error even with a
  // suffix. Surrounding blanks are dropped before parsing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1024", "1024"},
      {"1K", "1024"},
      {"1k", "1024"},
      {" 2M ", "2097152"},
      {"3m", "3145728"},
      {"1G", "1073741824"},
      {"+5", "5"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"17179869184G", "18446744073709551615"},  // 2^64 bytes saturates
      {"", "error: empty size"},
      {"   ", "error: empty size"},
      {"10x", "error: invalid size \"10x\": invalid digit found in string"},
      {"K", "error: invalid size \"K\": cannot parse integer from empty string"},
      {"-1K", "error: invalid size \"-1K\": invalid digit found in string"},
      {"18446744073709551616", "error: invalid size \"18446744073709551616\": number too large to fit in target type"},
      {"99999999999999999999K",
       "error: invalid size \"99999999999999999999K\": number too large to fit in target type"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_size(in), want) << in;
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(rg::debug_quoted("*.rs"), "\"*.rs\"");
  EXPECT_EQ(rg::debug_quoted("a\"b\\c\td\ne\x01"), "\"a\\\"b\\\\c\\td\\ne\\u{1}\"");
}

TEST(DisplayPath, FollowsTheArgumentsSpelling) {
  struct Case {
    std::string arg, root, entry, want;
  };
  // The root prefix is swapped for the argument: "/w/sub/y.rs" under "sub/" gives "sub/y.rs". A
  // bare "." contributes nothing to the result, yet "./" is kept. The prefix must end at a
  // component boundary, or "/w/subway/f" would be cut as if it lay inside "/w/sub". An entry equal
  // to the root shows the argument itself.
  const std::vector<Case> cases = {
      {".", "/w/.", "/w/./a/b.txt", "a/b.txt"},
      {"./", "/w/./", "/w/./a.txt", "./a.txt"},
      {"sub", "/w/sub", "/w/sub/x/y.rs", "sub/x/y.rs"},
      {"sub/", "/w/sub/", "/w/sub/y.rs", "sub/y.rs"},
      {"/abs/dir", "/abs/dir", "/abs/dir/f", "/abs/dir/f"},
      {"sub", "/w/sub", "/w/sub", "sub"},
      {"sub", "/w/sub", "/w/subway/f", "/w/subway/f"},  // not below the root
      {"/", "/", "/etc/x", "/etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::display_path(c.arg, c.root, c.entry), c.want) << c.entry;
}

TEST(DisplayPath, DescendingOrderComparesWholeComponents) {
  std::vector<std::string> paths = {"/r/a-b", "/r/a/c", "/r/b", "/r/a/b/z"};
  // A plain string sort in reverse would give b, a/c, a/b/z, a-b, because '-' (0x2D) is below '/'
  // (0x2F), and so move a-b behind the contents of a.
  rg::sort_paths_descending(paths);
  // Bytewise "a-b" < "a/c"; by components "a" < "a-b".
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/b", "/r/a-b", "/r/a/c", "/r/a/b/z"}));
}

// The bool beside each glob asks for case-insensitive matching. List order is kept when adding,
// which matters because a later matching glob overrides an earlier one.
OverrideMatcher overrides(const std::vector<std::pair<std::string, bool>>& globs) {
  OverrideBuilder b;
  for (const auto& [g, ci] : globs) EXPECT_TRUE(b.add(g, ci)) << g;
  auto m = b.build();
  EXPECT_TRUE(m);
  return std::move(*m);
}

TEST(Overrides, PlainGlobsWhitelistNegatedOnesIgnoreLastMatchDecides) {
  // "deep/gen_x.rs" matches both "*.rs" and the later "!gen_*.rs", so it ends as Ignore; with the
  // two swapped it would be whitelisted. A glob without an inner slash applies at any depth.
  const OverrideMatcher m = overrides({{"*.rs", false}, {"!gen_*.rs", false}, {"!target/", false}, {"src/*.c", false}});
  struct Case {
    std::string path;
    bool is_dir;
    IgnoreMatch want;
  };
  const std::vector<Case> cases = {
      {"main.rs", false, IgnoreMatch::Whitelist},    {"deep/down/main.rs", false, IgnoreMatch::Whitelist},
      {"deep/gen_x.rs", false, IgnoreMatch::Ignore}, {"target", true, IgnoreMatch::Ignore},
      {"target", false, IgnoreMatch::None},  // the "/" restricts it to directories
      {"a/target", true, IgnoreMatch::Ignore},       {"src/x.c", false, IgnoreMatch::Whitelist},
      {"other/src/x.c", false, IgnoreMatch::None},  // anchored at the root
      {"main.RS", false, IgnoreMatch::None},         {"notes.txt", false, IgnoreMatch::None},
  };
  // An unmatched path gives None even when whitelist globs exist, so a caller that wants to leave
  // out "notes.txt" needs this flag as well as the verdict.
  EXPECT_TRUE(m.has_whitelist());
  for (const auto& c : cases) EXPECT_EQ(m.matched(c.path, c.is_dir), c.want) << c.path;
}

TEST(Overrides, CaseRulePerGlobAndAlternatives) {
  const OverrideMatcher m = overrides({{"*.TXT", false}, {"!*.LOG", true}, {"*.{c,h}", false}});
  EXPECT_EQ(m.matched("a.TXT", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(m.matched("a.txt", false), IgnoreMatch::None);
  EXPECT_EQ(m.matched("a.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("x/a.h", false), IgnoreMatch::Whitelist);
  // With negated globs alone there is nothing a path has to match, so the set does not count as a
  // whitelist.
  EXPECT_FALSE(overrides({{"!*.log", false}}).has_whitelist());
}

TEST(Overrides, BadGlobsNameTheLineAsWritten) {
  OverrideBuilder b;
  auto r = b.add("*.{rs", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "error parsing glob '*.{rs': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
  // Taking off the "!" leaves an empty glob, but the message still shows the text as given. Both
  // errors come from add(), before build() is reached.
  r = b.add("!", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error parsing glob '!': empty glob");
}

TEST(FileTypes, BuiltInTableIsSortedAndWellFormed) {
  const auto& table = default_file_types();
  ASSERT_GT(table.size(), 100u);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name);
  FileTypeBuilder b;
  b.add_defaults();
  for (const auto& def : table) {
    EXPECT_FALSE(def.globs.empty()) << def.name;
    // Selecting each type brings the globs of the whole table into the one build() below, so a
    // malformed one fails it.
    b.select(def.name);
  }
  EXPECT_TRUE(b.build()) << "every built-in glob compiles";
}

IgnoreMatch type_verdict(FileTypeBuilder b, std::string_view path) {
  auto m = b.build();
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m->matched(path, false);
}

TEST(FileTypes, SelectNegateAndDefinitions) {
  FileTypeBuilder base;
  base.add_defaults();

  FileTypeBuilder rust = base;
  // One selected type turns the rules into a whitelist: a file of no selected type becomes Ignore
  // rather than None.
  rust.select("rust");
  EXPECT_EQ(type_verdict(rust, "/w/src/main.rs"), IgnoreMatch::Whitelist);
  EXPECT_EQ(type_verdict(rust, "/w/README.md"), IgnoreMatch::Ignore);

  FileTypeBuilder not_rust = base;
  // Negation alone excludes the type's files and leaves others undecided, so README.md is None
  // here but Ignore above.
  not_rust.negate("rust");
  EXPECT_EQ(type_verdict(not_rust, "main.rs"), IgnoreMatch::Ignore);
  EXPECT_EQ(type_verdict(not_rust, "README.md"), IgnoreMatch::None);

  // A header is C and C++: negating C++ after selecting C drops it.
  FileTypeBuilder c_not_cpp = base;
  c_not_cpp.select("c").negate("cpp");
  EXPECT_EQ(type_verdict(c_not_cpp, "x.h"), IgnoreMatch::Ignore);
  EXPECT_EQ(type_verdict(c_not_cpp, "x.c"), IgnoreMatch::Whitelist);

  FileTypeBuilder make = base;
  make.select("make");
  EXPECT_EQ(type_verdict(make, "dir/Makefile"), IgnoreMatch::Whitelist);

  FileTypeBuilder custom = base;
  ASSERT_TRUE(custom.add_definition("notes:*.note"));
  // Included names are checked when the definition is added, so "notes" has to be defined first.
  // The new type then covers the globs of both.
  ASSERT_TRUE(custom.add_definition("docs:include:notes,markdown"));
  custom.select("docs");
  EXPECT_EQ(type_verdict(custom, "a.note"), IgnoreMatch::Whitelist);
  EXPECT_EQ(type_verdict(custom, "a.md"), IgnoreMatch::Whitelist);
  EXPECT_EQ(type_verdict(custom, "a.rs"), IgnoreMatch::Ignore);

  FileTypeBuilder cleared = base;
  cleared.clear("rust");
  ASSERT_TRUE(cleared.add_definition("rust:*.rust"));
  const auto defs = cleared.definitions();
  const auto it = std::find_if(defs.begin(), defs.end(), [](const FileTypeDef& d) { return d.name == "rust"; });
  ASSERT_NE(it, defs.end());
  EXPECT_EQ(it->globs, std::vector<std::string>{"*.rust"});
}

TEST(FileTypes, RejectedDefinitionsAndUnknownNames) {
  FileTypeBuilder b;
  b.add_defaults();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"nocolon", "invalid definition: expected 'name:glob' or 'name:include:other,types'"},
      {":*.x", "invalid definition: expected 'name:glob' or 'name:include:other,types'"},
      {"x:include:nosuch", "unrecognized file type: nosuch"},
      {"x:include:", "invalid definition: no type to include"},
      {"bad name:*.x",
       "invalid type name 'bad name': use only letters, digits and the characters '_', '-', '+' and '.'"},
      {"x:*.{a", "error parsing glob '*.{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
  };
  for (const auto& [def, want] : bad) {
    auto r = b.add_definition(def);
    ASSERT_FALSE(r) << def;
    EXPECT_EQ(r.error().message(), want) << def;
  }
  // An unknown name passes select() without an error; it is build() that reports it, unlike the
  // definitions above.
  b.select("nosuch");
  auto m = b.build();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unrecognized file type: nosuch");
}

// Puts the program name in front and parses the rest. std::get throws if parse() yields something
// other than Matches, so the flags must be well formed; bad values are left for build_walk() to
// report. In args::Matches the name before "::" finds the namespace although the parameter is
// called args too.
rg::RgCli parse(std::vector<std::string> args) {
  args.insert(args.begin(), "rg");
  auto parsed = rg::rg_command().parse(args);
  auto cli = rg::RgCli::from_matches(std::move(std::get<args::Matches>(parsed)));
  EXPECT_TRUE(cli);
  return *cli;
}

TEST(BuildWalk, RequestFollowsTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool hidden, ignore_files;
    walker::FollowLinks follow;
  };
  // A later flag undoes an earlier one. "-u" switches the ignore files off and a second u adds
  // hidden files, so in the row with "--no-hidden" and "--ignore" each half of "-uu" is taken back
  // separately.
  const std::vector<Case> cases = {
      {{}, false, true, walker::FollowLinks::RootOnly},
      {{"--hidden"}, true, true, walker::FollowLinks::RootOnly},
      {{"--hidden", "--no-hidden"}, false, true, walker::FollowLinks::RootOnly},
      {{"-u"}, false, false, walker::FollowLinks::RootOnly},
      {{"-uu"}, true, false, walker::FollowLinks::RootOnly},
      {{"-uu", "--no-hidden", "--ignore"}, false, true, walker::FollowLinks::RootOnly},
      {{"--no-ignore"}, false, false, walker::FollowLinks::RootOnly},
      {{"-L"}, false, true, walker::FollowLinks::Always},
      {{"-L", "--no-follow"}, false, true, walker::FollowLinks::RootOnly},
  };
  for (const auto& c : cases) {
    auto walk = rg::build_walk(parse(c.args), "/w");
    ASSERT_TRUE(walk);
    const auto& o = walk->request.options;
    EXPECT_EQ(o.hidden, c.hidden) << c.args.size();
    EXPECT_EQ(o.ignore_files, c.ignore_files) << c.args.size();
    EXPECT_EQ(o.follow_links, c.follow) << c.args.size();
  }

  auto walk = rg::build_walk(parse({"--max-depth", "2", "--sort", "path", "--one-file-system", "--max-filesize", "1K"}),
                             "/w");
  ASSERT_TRUE(walk);
  const auto& o = walk->request.options;
  EXPECT_EQ(o.max_depth, 2u);
  EXPECT_EQ(o.sort_names, walker::NameSort::ByName);
  EXPECT_TRUE(o.same_file_system);
  EXPECT_EQ(o.metadata, walker::MetadataMode::Collect);
  EXPECT_EQ(walk->filters.max_filesize, 1024u);
  EXPECT_EQ(walk->request.limit, std::nullopt);

  // Sorting by modification time leaves the walk itself unsorted, while "path" above maps to
  // ByName. Metadata is skipped here, where no size limit is given.
  walk = rg::build_walk(parse({"--sort", "modified", "--one-file-system", "--no-one-file-system"}), "/w");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->request.options.sort_names, walker::NameSort::Unsorted);
  EXPECT_FALSE(walk->request.options.same_file_system);
  EXPECT_EQ(walk->request.options.max_depth, walker::kUnboundedDepth);
  EXPECT_EQ(walk->request.options.metadata, walker::MetadataMode::Skip);
}

TEST(BuildWalk, ErrorTexts) {
  // Glob errors also name the flag and the glob, which tells "a{" from the valid "ok" before it.
  // The path "/" exists, so its error is about being a directory (21) and not about a missing file
  // (2).
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--max-filesize", " "}, "rg: empty size"},
      {{"--max-filesize", "10x"}, "rg: invalid size \"10x\": invalid digit found in string"},
      {{"-g", "ok", "-g", "a{"},
       "rg: --glob \"a{\": error parsing glob 'a{': unclosed alternate group; missing '}' "
       "(maybe escape '{' with '[{]'?)"},
      {{"--iglob", "[z-a]"}, "rg: --iglob \"[z-a]\": error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {{"-t", "klingon"}, "rg: unrecognized file type: klingon"},
      {{"--type-add", "x", "-t", "rust"},
       "rg: --type-add \"x\": invalid definition: expected 'name:glob' or "
       "'name:include:other,types'"},
      {{"--ignore-file", "/nonexistent/ignore"}, "rg: /nonexistent/ignore: No such file or directory (os error 2)"},
      {{"--ignore-file", "/"}, "rg: /: Is a directory (os error 21)"},
  };
  for (const auto& [args, want] : cases) {
    auto walk = rg::build_walk(parse(args), "/w");
    ASSERT_FALSE(walk) << want;
    EXPECT_EQ(walk.error().message(), want);
  }
}

TEST(PathFilters, GlobsAreRootedAtTheWorkingDirectory) {
  ctx::ScopeIo io;
  io.cwd = "/w";
  ctx::scope(std::move(io), [&] {
    auto walk = rg::build_walk(parse({"-g", "sub/*.c", "-g", "!sub/skip"}), "/w/sub");
    ASSERT_TRUE(walk);
    auto& f = walk->filters;
    // This prefix lets an entry be matched by its path from the working directory: "/w/sub/a.c"
    // counts as "sub/a.c" although the walk starts in "/w/sub".
    EXPECT_EQ(f.root_from_cwd, "sub");
    EXPECT_TRUE(f.includes("/w/sub/a.c", false, std::nullopt));
    EXPECT_FALSE(f.includes("/w/sub/a.h", false, std::nullopt));
    EXPECT_FALSE(f.includes("/w/sub/skip", true, std::nullopt));
    // A directory that no glob matches stays included despite the whitelist, or the walk could not
    // descend to files that do match.
    EXPECT_TRUE(f.includes("/w/sub/deeper", true, std::nullopt));

    auto dot = rg::build_walk(parse({"-g", "sub/*.c"}), "/w/./sub/../sub");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->filters.root_from_cwd, "sub");
    // The ".." survives in the walk root while the glob prefix is resolved to "sub". Entries carry
    // the root's spelling, so includes() has to map "/w/sub/../sub/a.c" to "sub/a.c".
    EXPECT_EQ(dot->request.root, "/w/sub/../sub");
    EXPECT_TRUE(dot->filters.includes("/w/sub/../sub/a.c", false, std::nullopt));

    auto outside = rg::build_walk(parse({"-g", "*.c"}), "/elsewhere");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->filters.root_from_cwd, "/elsewhere");
    EXPECT_TRUE(outside->filters.includes("/elsewhere/a.c", false, std::nullopt));
  });
}

}  // namespace
}  // namespace ravlin::tovik::grep
