/*
 * Tests documentation search in its two modes, reading a doc by path and discovering docs by
 * query, through the exact text of the answers. A small hand-written index serves the format and
 * ranking tests, and the shipped documentation serves two comparisons in which an index with its
 * corpus must answer just as the same index without it. Further tests pin down the scores of doc
 * keys, the normalizing of paths, and the route through an application's installed index.
 */
#include "evolve/search_docs/search.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "evolve/search_docs/index_slot.hpp"
#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::search_docs {
namespace {

using docs::docs_system::DocsIndex;
using docs::docs_system::DocsSource;

// Options are grouped into docs by path: both `homebrew` options share one doc, while those under
// `services` get one doc per service, here `services/nginx.md`.
constexpr std::string_view kNixDarwin = R"([
  {"option_path": "homebrew.enable", "option_type": "boolean", "summary": "Whether to enable Homebrew."},
  {"option_path": "homebrew.casks", "option_type": "list of string", "summary": "Casks to install."},
  {"option_path": "services.nginx.enable", "option_type": "boolean", "summary": "Whether to enable nginx."}
])";

// Several entries are there for an edge case. `programs` is an option itself and also the folder
// of other docs, `userName` precedes `enable` so that sorting shows, `gitui` shares a prefix with
// `git`, and the signing key has a null type and a summary with line breaks and a pipe.
constexpr std::string_view kHomeManager = R"([
  {"option_path": "programs", "option_type": null, "summary": "Top-level programs option."},
  {"option_path": "programs.git.userName", "option_type": "null or string", "summary": "Default user name to use."},
  {"option_path": "programs.git.enable", "option_type": "boolean", "summary": "Whether to enable Git."},
  {"option_path": "programs.git.signing.key", "option_type": null,
   "summary": "The default GPG signing key fingerprint.\nSee | the manual.\n"},
  {"option_path": "programs.gitui.enable", "option_type": "boolean", "summary": "Whether to enable gitui."},
  {"option_path": "programs.zsh.enable", "option_type": "boolean", "summary": "Whether to enable zsh."},
  {"option_path": "services.syncthing.enable", "option_type": "boolean", "summary": "Whether to enable Syncthing."},
  {"option_path": "services.syncthing.tray", "option_type": "boolean", "summary": "Tray icon."},
  {"option_path": "services.gpg-agent.enable", "option_type": "boolean", "summary": "Whether to enable gpg-agent."}
])";

DocsIndex fixture_index() { return *docs::docs_system::initialize_docs_index_from_strs(kNixDarwin, kHomeManager); }

std::string search(std::string_view query, std::optional<std::string_view> path = std::nullopt,
                   std::optional<DocsSource> source = std::nullopt, std::uint32_t limit = 10) {
  // Built on the first call and shared by the later ones; it is const, so no test can change what
  // another one sees.
  static const DocsIndex index = fixture_index();
  return search_docs_index(index, query, path, limit, source);
}

// A null type leaves its cell empty. Summaries are not escaped or trimmed: the signing key's own
// final newline plus the row separator make the blank line before `userName`.
const std::string kGitRows =
    "option | type | summary\n"
    "programs.git.enable | boolean | Whether to enable Git.\n"
    "programs.git.signing.key |  | The default GPG signing key fingerprint.\nSee | the manual.\n\n"
    "programs.git.userName | null or string | Default user name to use.";

TEST(SearchDocsRead, OneDocAsATableSortedByOptionPath) {
  EXPECT_EQ(search("", "home-manager/programs/git.md"), "home-manager/programs/git.md (3 options):\n\n" + kGitRows);
  // Any case, without ".md", with blanks and slashes around: the header
  // shows the path as sent (trimmed).
  EXPECT_EQ(search("", "HOME-MANAGER/programs/git"), "HOME-MANAGER/programs/git (3 options):\n\n" + kGitRows);
  EXPECT_EQ(search("", "  ./home-manager/Programs/Git.md/ "),
            "./home-manager/Programs/Git.md/ (3 options):\n\n" + kGitRows);
  // The path wins over a query.
  EXPECT_EQ(search("nginx", "home-manager/programs/git.md"),
            "home-manager/programs/git.md (3 options):\n\n" + kGitRows);
  // A doc of one option.
  EXPECT_EQ(search("", "home-manager/programs"),
            "home-manager/programs (1 option):\n\noption | type | summary\nprograms |  | Top-level programs option.");
}

TEST(SearchDocsRead, FolderPathsListTheirDocs) {
  // No option is named just `services`, so this path is only a folder. `home-manager/programs` is
  // a doc and a folder at once, and the test before shows that the doc is then read instead of
  // listing the folder.
  EXPECT_EQ(search("", "home-manager/services"),
            "'home-manager/services' is split into multiple docs. Read one of:\n"
            "1. home-manager/services/gpg-agent.md (1 option)\n"
            "2. home-manager/services/syncthing.md (2 options)");
  // A set's name alone lists all its docs. The counts 1 + 3 + 1 + 1 + 1 + 2 add up to the nine
  // fixture entries. `programs.md` precedes `programs/git.md` because '.' sorts before '/'.
  EXPECT_EQ(search("", "home-manager"),
            "'home-manager' is split into multiple docs. Read one of:\n"
            "1. home-manager/programs.md (1 option)\n"
            "2. home-manager/programs/git.md (3 options)\n"
            "3. home-manager/programs/gitui.md (1 option)\n"
            "4. home-manager/programs/zsh.md (1 option)\n"
            "5. home-manager/services/gpg-agent.md (1 option)\n"
            "6. home-manager/services/syncthing.md (2 options)");
}

TEST(SearchDocsRead, NoDocAtPath) {
  const auto no_doc = [](std::string_view path) {
    return fmt::format(
        "SEARCH_DOCS_NO_RESULTS: no doc found at path '{}'. Use search_docs(query=...) to discover valid doc keys.",
        path);
  };
  // The doc exists, but the source filter excludes its set, and the path's own prefix does not
  // override the filter.
  EXPECT_EQ(search("", "home-manager/programs/git.md", DocsSource::NixDarwin), no_doc("home-manager/programs/git.md"));
  // A path without the set in front is not completed by guessing.
  EXPECT_EQ(search("", "programs/git.md"), no_doc("programs/git.md"));
  // `gi` begins both `git` and `gitui`, yet a folder matches only at a slash, so this is neither a
  // doc nor a folder.
  EXPECT_EQ(search("", "home-manager/programs/gi"), no_doc("home-manager/programs/gi"));
}

TEST(SearchDocsRead, LongDocsStopAt400Rows) {
  std::string options = "[";
  for (int i = 0; i < 401; ++i) {
    // Numbered downwards, from o400 to o000, so the ascending rows in the answer can only come
    // from sorting. With 401 options there is exactly one more than the limit of 400 rows.
    options += fmt::format(R"({}{{"option_path": "big.o{:03}", "option_type": "int", "summary": "s"}})",
                           i == 0 ? "" : ",", 400 - i);
  }
  options += "]";
  const DocsIndex index = *docs::docs_system::initialize_docs_index_from_strs(options, kHomeManager);
  const std::string answer = search_docs_index(index, "", std::string_view("nix-darwin/big.md"), 10, std::nullopt);
  ASSERT_TRUE(answer.starts_with("nix-darwin/big.md (401 options):\n\noption | type | summary\nbig.o000 | int | s\n"));
  // Sorting happens before the cut: o399 is the last row shown and o400 the one left out.
  EXPECT_TRUE(
      answer.ends_with("\nbig.o399 | int | s\n... 1 more options omitted (narrow your read or filter by source)"));
  // Three newlines come from the header, the blank line and the column names. Each of the 400 rows
  // adds one, the last of them leading to the closing note, which has none of its own.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 3 + 400);
}

TEST(SearchDocsDiscover, RanksDocKeysWithCountsTagsAndExamples) {
  // The doc named exactly `git` comes before `gitui`; the key scores tested further down are 410
  // and 250 for this query. Each line also carries an example option from its doc.
  const std::string git_hits =
      "1. home-manager/programs/git.md (3 options) [home-manager] — e.g. programs.git.enable\n"
      "2. home-manager/programs/gitui.md (1 option) [home-manager] — e.g. programs.gitui.enable";
  EXPECT_EQ(search("git"), "Top 2 doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n" + git_hits);
  // The header quotes the query as sent; a blank path does not count.
  EXPECT_EQ(search(" GIT ", " "),
            "Top 2 doc(s) matching ' GIT '. Read one with search_docs(path=\"<key>\"):\n" + git_hits);
  // The header counts the docs listed, not the docs that match: two match `git`, but a limit of 1
  // makes it "Top 1".
  EXPECT_EQ(search("git", std::nullopt, std::nullopt, 1),
            "Top 1 doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n"
            "1. home-manager/programs/git.md (3 options) [home-manager] — e.g. programs.git.enable");
  // With a set: named in the header, no tags.
  EXPECT_EQ(search("nginx", std::nullopt, DocsSource::NixDarwin),
            "Top 1 nix-darwin doc(s) matching 'nginx'. Read one with search_docs(path=\"<key>\"):\n"
            "1. nix-darwin/services/nginx.md (1 option) — e.g. services.nginx.enable");
}

TEST(SearchDocsDiscover, NoResultsIsDefinitive) {
  EXPECT_EQ(search("kubernetes"),
            "SEARCH_DOCS_NO_RESULTS: query='kubernetes'. No nix-darwin or home-manager docs matched this query. Treat "
            "this as definitive and do not retry with similar wording or different limits.");
  // The Git docs exist in the other set only, so the filter turns a hit into no result, and the
  // message names just the set that was searched.
  EXPECT_EQ(search("git", std::nullopt, DocsSource::NixDarwin),
            "SEARCH_DOCS_NO_RESULTS: query='git'. No nix-darwin docs matched this query. Treat this as definitive and "
            "do not retry with similar wording or different limits.");
  // A query of blanks counts as missing. Without a path this gives the usage message, not the
  // no-results marker.
  EXPECT_EQ(search("   "), "search_docs requires a non-empty `query` (to find docs) or a `path` (to read one)");
}

TEST(SearchDocsDiscover, ThresholdAndLimits) {
  // "zq" is in both summaries (20) and nowhere else; paths score 2 a piece:
  // 4 pieces total 28 (not listed), 5 pieces 30 (listed).
  const DocsIndex small = *docs::docs_system::initialize_docs_index_from_strs(
      R"([{"option_path": "b.c.d.e", "summary": "zq"}, {"option_path": "f.g.h.i.j", "summary": "zq"}])",
      R"([{"option_path": "other"}])");
  EXPECT_EQ(search_docs_index(small, "zq", std::nullopt, 10, std::nullopt),
            "Top 1 doc(s) matching 'zq'. Read one with search_docs(path=\"<key>\"):\n"
            "1. nix-darwin/f.md (1 option) [nix-darwin] — e.g. f.g.h.i.j");

  // 25 docs that score the same come in key order; the limit is clamped to
  // 1..20.
  std::string options = "[";
  for (int i = 0; i < 25; ++i) {
    // Keys are created from topic24 down to topic00, so key order in the answer cannot be left
    // over from the input order.
    options += fmt::format(R"({}{{"option_path": "topic{:02}.alpha"}})", i == 0 ? "" : ",", 24 - i);
  }
  options += "]";
  const DocsIndex many = *docs::docs_system::initialize_docs_index_from_strs(options, R"([{"option_path": "x"}])");
  // Counts listed docs: the header ends in a newline, the doc lines are joined by newlines, and
  // the last one has none, so n docs give n newlines.
  const auto lines = [&](std::uint32_t limit) {
    const std::string answer = search_docs_index(many, "alpha", std::nullopt, limit, DocsSource::NixDarwin);
    return std::count(answer.begin(), answer.end(), '\n');
  };
  // A limit of 0 is raised to 1, and 50 is lowered to 20 although 25 docs match.
  EXPECT_EQ(lines(0), 1);
  EXPECT_EQ(lines(7), 7);
  EXPECT_EQ(lines(50), 20);
  EXPECT_TRUE(search_docs_index(many, "alpha", std::nullopt, 2, DocsSource::NixDarwin)
                  .ends_with("\n1. nix-darwin/topic00.md (1 option) — e.g. topic00.alpha\n"
                             "2. nix-darwin/topic01.md (1 option) — e.g. topic01.alpha"));
}

// Returns a fresh index by value, so a test can strip the corpus from its copy without affecting
// the others.
DocsIndex shipped_index() {
  return *docs::docs_system::initialize_docs_index_from_strs(
      docs::docs_system::embedded_snapshot(DocsSource::NixDarwin),
      docs::docs_system::embedded_snapshot(DocsSource::HomeManager));
}

// The ranking over the corpus scores only the options and docs that can
// change the answer (by bounds on what fuzzy matching and the summary can
// add); the plain search scores every option of every doc. Both give the same
// answer, byte for byte, on the shipped documentation: queries of one to
// four terms, common and rare words, words that match only fuzzily, single
// letters, punctuation, upper case, dotted paths, nothing at all; every set
// and several limits. With debug logging on, the count of matching docs in
// the log line is the same too.
TEST(SearchDocsDiscover, TheBoundedRankingAnswersWhatScoringEveryOptionAnswers) {
  const DocsIndex with_corpus = shipped_index();
  // Stops the test if the corpus does not span the entries, since the comparison would then say
  // nothing about the search that uses it.
  ASSERT_TRUE(with_corpus.corpus.covers(with_corpus.entries.size()));
  DocsIndex plain = with_corpus;
  // Emptying the corpus is what selects the plain search. The entries stay identical, so a
  // difference in the answers can only come from the way of searching.
  plain.corpus = {};
  // The literal for "défaut" is split after `\xA9` because a hex escape takes in as many hex
  // digits as follow, and the `f` and `a` of "faut" would become part of it.
  const std::vector<std::string> queries = {"git signing key",
                                            "homebrew casks",
                                            "nginx",
                                            "x",
                                            "enable shell integration",
                                            "git",
                                            "enable",
                                            "programs.git.enable",
                                            "services",
                                            "zsh",
                                            "Enable Shell INTEGRATION",
                                            "HOMEBREW",
                                            "GitHub",
                                            "hmbrw",
                                            "gt sgnng ky",
                                            "enbl shll",
                                            "xyzzy",
                                            "qqqq zzzz",
                                            "a b c d",
                                            "a",
                                            "ab",
                                            "-",
                                            "..",
                                            "c++",
                                            "(foo)",
                                            "default.nix",
                                            "home.file.<name>.text",
                                            "launchd user agents",
                                            "gpg-agent ssh",
                                            "nix settings substituters",
                                            "kitty theme font",
                                            "vscode extensions user settings",
                                            "tmux plugins extra config",
                                            "python3Packages",
                                            "fish abbr",
                                            "enable enable",
                                            "  spaced   out  ",
                                            "d\xC3\xA9"
                                            "faut",
                                            "dock autohide",
                                            "system defaults dock",
                                            "firefox profiles search engines",
                                            "ssh matchBlocks host",
                                            "k",
                                            "the",
                                            "whether to enable",
                                            "package",
                                            "emacs",
                                            "direnv nix-direnv",
                                            "starship",
                                            "brew"};
  const std::vector<std::optional<DocsSource>> sources = {std::nullopt, DocsSource::NixDarwin, DocsSource::HomeManager};
  // The 50 queries, 3 source choices and 4 limits make 600 comparisons. These two counters make
  // sure that the agreement is not reached merely because both searches find nothing.
  int listed = 0;
  int empty = 0;
  for (const std::string& query : queries) {
    for (const auto& source : sources) {
      for (const std::uint32_t limit : {1u, 3u, 10u, 20u}) {
        SCOPED_TRACE(fmt::format("query '{}', set {}, limit {}", query, docs::docs_system::debug_text(source), limit));
        const std::string expected = search_docs_index(plain, query, std::nullopt, limit, source);
        EXPECT_EQ(search_docs_index(with_corpus, query, std::nullopt, limit, source), expected);
        // Lists of docs begin with "Top "; any other answer counts as empty.
        if (expected.starts_with("Top ")) {
          ++listed;
        } else {
          ++empty;
        }
      }
    }
  }
  // Both outcomes are covered, mostly with lists.
  EXPECT_GT(listed, 400);
  EXPECT_GT(empty, 10);

  for (const std::string& query : {std::string("homebrew casks"), std::string("enable shell integration"),
                                   std::string("gt sgnng ky"), std::string("git")}) {
    for (const std::uint32_t limit : {1u, 10u}) {
      SCOPED_TRACE(fmt::format("query '{}', limit {}", query, limit));
      // Returns the log messages of one search followed by its answer. The capture lives only
      // inside this call, so the two searches do not see each other's lines.
      const auto logged = [&](const DocsIndex& index) {
        logging::LogCapture capture;
        const std::string answer = search_docs_index(index, query, std::nullopt, limit, std::nullopt);
        std::vector<std::string> lines = capture.messages(kLogTarget);
        lines.push_back(answer);
        return lines;
      };
      const std::vector<std::string> expected = logged(plain);
      // One log line plus the answer. This has to be an ASSERT because the next line reads the
      // first element.
      ASSERT_EQ(expected.size(), 2u);
      EXPECT_TRUE(expected[0].find("matched ") != std::string::npos) << expected[0];
      EXPECT_EQ(logged(with_corpus), expected);
    }
  }
}

// The search over the index's corpus (one pass per needle over all texts,
// byte masks before fuzzy matching) answers what the entry-by-entry search
// answers, on the shipped documentation and many generated queries: words
// and pieces of words from option paths and descriptions, single letters,
// upper case, path fragments with dots, repeated words, odd white space and
// a NUL byte.
TEST(SearchDocsDiscover, TheCorpusSearchAnswersWhatTheEntryByEntrySearchAnswers) {
  // The same pairing as in the test before, one index with its corpus and a copy without, but the
  // queries are now generated from the documentation itself.
  const DocsIndex with_corpus = shipped_index();
  ASSERT_TRUE(with_corpus.corpus.covers(with_corpus.entries.size()));
  DocsIndex entry_by_entry = with_corpus;
  entry_by_entry.corpus = {};

  std::vector<std::string> words;
  // Taking every seventh entry spreads the vocabulary over the whole index without collecting the
  // words of each entry.
  for (std::size_t i = 0; i < with_corpus.entries.size(); i += 7) {
    const auto& entry = with_corpus.entries[i];
    std::string word;
    for (const char c : entry.option_path + " " + entry.summary) {
      // The cast matters: summaries may hold UTF-8 bytes that are negative as plain char, and
      // `isalnum` is undefined for such values. Those bytes act as word separators here.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
        word += c;
      } else if (!word.empty()) {
        // Moves the finished word into the list and leaves `word` empty for the next one in a
        // single step.
        words.push_back(std::exchange(word, {}));
      }
    }
    // The full dotted path goes in as well, because the splitting above removes the dots and such
    // queries would otherwise never occur.
    words.push_back(entry.option_path);
  }
  ASSERT_GT(words.size(), 1000u);

  // The fixed seed makes a failing query come back on the next run.
  std::mt19937 random(20261218);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Draws a word and changes it in three of eight cases: a piece, its first letter, or upper case.
  // The other five return it as it is, so most queries can find something.
  const auto term = [&]() -> std::string {
    std::string w = words[pick(words.size())];
    switch (pick(8)) {
      case 0:
        // The start is below the word's size, so `substr` cannot throw. The length of 2 to 6 is
        // cut off at the end of the word, so a piece may be a single character.
        return w.substr(pick(w.size()), 2 + pick(5));  // a piece of a word
      case 1:
        return std::string(1, w[0]);  // one letter: no term
      case 2:
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return w;
      default:
        return w;
    }
  };
  // A single space appears three times to make it the likeliest choice, at 3 in 7. The last
  // separator is a no-break space in UTF-8 between two ordinary ones.
  const std::vector<std::string> separators = {" ", " ", " ", "  ", "\t", "\n", " \xC2\xA0 "};
  int listed = 0;
  for (int n = 0; n < 400; ++n) {
    std::string query;
    const std::size_t count = 1 + pick(4);
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) query += separators[pick(separators.size())];
      query += term();
    }
    // The NUL is appended as a char, since a literal with it inside would end there when converted
    // to a string. This happens for n = 7, 57 and so on, 8 of the 400 queries.
    if (n % 50 == 7) query += std::string(" a") + '\0' + "b";
    if (n % 40 == 3) query += " " + query;  // every word twice
    // The source changes with each round: both sets, then nix-darwin, then home-manager.
    const std::optional<DocsSource> source = n % 3 == 0 ? std::nullopt
                                                        : std::optional(n % 3 == 1 ? DocsSource::NixDarwin
                                                                                   : DocsSource::HomeManager);
    const auto limit = static_cast<std::uint32_t>(1 + pick(20));
    std::string shown;
    // Unprintable bytes are written as hex for the trace, a tab as \x09 for example, so that a
    // failure message shows exactly which query was sent.
    for (const char c : query)
      shown += std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                           : fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    SCOPED_TRACE(fmt::format("query '{}', limit {}", shown, limit));
    const std::string expected = search_docs_index(entry_by_entry, query, std::nullopt, limit, source);
    EXPECT_EQ(search_docs_index(with_corpus, query, std::nullopt, limit, source), expected);
    if (expected.starts_with("Top ")) ++listed;
  }
  // The queries mostly find something: the comparison covers the ranking.
  EXPECT_GT(listed, 300);
}

TEST(SearchDocsScoring, DocKeyScores) {
  struct Case {
    std::string key;
    std::string q;
    // The views point into string literals, which live as long as the program, so they stay valid
    // after the table is built.
    std::vector<std::string_view> terms;
    std::uint32_t score;
  };
  // The sums show the parts of a score. `homebrew` equals the whole path below the set (400),
  // occurs in it (120), equals its last segment (250) and matches as a term (40), which makes 810.
  // For `gitui` the query `git` only begins the last segment, so 90 replaces 250. In "programs
  // git" the space keeps the whole query from matching and just the two terms count, 80 in total.
  // The one-letter term `a` adds no 40.
  const Case cases[] = {
      {"home-manager/programs/git.md", "git", {"git"}, 120 + 250 + 40},
      {"nix-darwin/homebrew.md", "homebrew", {"homebrew"}, 400 + 120 + 250 + 40},
      {"nix-darwin/a.md.md", "a", {"a"}, 400 + 120 + 250},
      {"nokey", "nokey", {"nokey"}, 400 + 120 + 250 + 40},
      {"home-manager/programs/git.md", "programs git", {"programs", "git"}, 40 + 40},
      {"home-manager/programs/gitui.md", "git", {"git"}, 120 + 90 + 40},
      {"home-manager/Programs/GIT.md", "git", {"git"}, 120 + 250 + 40},
      {"nix-darwin/homebrew.md", "nginx", {"nginx"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(score_doc_key(c.key, c.q, c.terms), c.score) << c.key << " " << c.q;
}

TEST(SearchDocsScoring, NormalizedDocPaths) {
  // Outer blanks and slashes go before the `.md` ending, otherwise `Git.md/` would keep it. One
  // leading `./` and one `.md` are removed, not repeated ones: `././x` becomes `./x` and `x.md.md`
  // becomes `x.md`. Slashes inside the path stay doubled, and `../` is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"./Home-Manager/Programs/Git.md/", "home-manager/programs/git"},
      {"home-manager/programs/git", "home-manager/programs/git"},
      {" //nix-darwin//homebrew.md ", "nix-darwin//homebrew"},
      {"x.md.md", "x.md"},
      {"././x", "./x"},
      {"../x", "../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_doc_path(in), out) << in;
}

TEST(SearchDocsApp, SearchesTheInstalledIndex) {
  testing::TempDir tmp;
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  // Fills the application's slot before the search, so the answer below must come from this small
  // index and not from the shipped documentation.
  install_docs_index(app, fixture_index(), "generated docs");
  EXPECT_EQ(execute_search_docs(app, "", std::string_view("home-manager/programs/git.md"), 10, std::nullopt),
            "home-manager/programs/git.md (3 options):\n\n" + kGitRows);
  // There is no fixture here to do this; the application is shut down while `tmp`, which holds its
  // folders, still exists.
  app.shutdown();
}

}  // namespace
}  // namespace ravlin::evolve::search_docs
