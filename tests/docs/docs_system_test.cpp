/*
 * Checks the way from option docs in JSON to a searchable index. Validation is strict and stops at
 * the first bad element with a message naming it, while parse_entries is lenient and skips or
 * blanks what it cannot use. Building the index validates both sets, then joins their entries with
 * nix-darwin first. The last test sends the embedded snapshots down the same path and compares
 * them with the files in the source tree, using a count made without a JSON parser.
 */
#include "docs/docs_system.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"
#include "utils/text.hpp"

namespace ravlin::docs::docs_system {
namespace {

// Reads from the source tree, so the tests need that folder to be present when they run, not only
// when they are built.
std::string resource(std::string_view name) {
  return testing::read_file(std::filesystem::path(RAVLIN_SOURCE_DIR) / "resources" / "option-docs" / name);
}

// Options in a file as its own layout shows them: one "option_path" member
// per record line, whatever any JSON parser makes of the text.
std::size_t records_in(std::string_view text) {
  // The pattern starts with a line break and four spaces, and a JSON string cannot hold a raw line
  // break, so the same words inside a summary are not counted. The count depends on this layout: a
  // file indented differently would give 0.
  std::size_t n = 0;
  for (std::size_t at = text.find("\n    \"option_path\": "); at != std::string_view::npos;
       at = text.find("\n    \"option_path\": ", at + 1)) {
    ++n;
  }
  return n;
}

TEST(DocsValidation, MessagesNameTheLabelAndTheElement) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Positions in the messages count from 0, so the 5 after one good element is L[1]. A valid
  // document that is not an array gets the same message as broken text, and a missing, non-string
  // or empty option_path share one message. A null summary is refused, though a null option_type
  // is allowed.
  const Case cases[] = {
      {"not json", "L is not valid JSON"},
      {R"({"option_path": "a"})", "L is not valid JSON"},
      {"[]", "L contains no docs entries"},
      {R"([{"option_path": "a"}, 5])", "L[1] is not an object"},
      {R"([{"summary": "no path"}])", "L[0] has an empty option_path"},
      {R"([{"option_path": 5}])", "L[0] has an empty option_path"},
      {R"([{"option_path": ""}])", "L[0] has an empty option_path"},
      {R"([{"option_path": "a", "summary": null}])", "L[0].summary is not a string"},
      {R"([{"option_path": "a"}, {"option_path": "b", "summary": 3}])", "L[1].summary is not a string"},
      {R"([{"option_path": "a", "option_type": 7}])", "L[0].option_type is not a string or null"},
  };
  for (const Case& c : cases) {
    auto result = validate_docs_json(c.json, "L");
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().message(), c.message) << c.json;
  }
  // The parser's complaint travels beneath the message.
  EXPECT_NE(validate_docs_json("[1,", "L").error().full_message(), "L is not valid JSON");
  // Null types, missing summaries, extra keys, any spacing and order pass.
  EXPECT_TRUE(validate_docs_json(R"([ {"x": 1, "option_type": null, "option_path": "a"},
                                      {"summary": "s", "option_path": "b", "option_type": "t"} ])",
                                 "L"));
}

TEST(DocsKeys, GroupByFirstSegmentAndSplitTheBigTwo) {
  struct Case {
    std::string path;
    DocsSource source;
    std::string key;
  };
  // Under "services" and "programs" the second segment gives the page, elsewhere the first alone:
  // services.nginx.enable goes to services/nginx.md, but xdg.configFile.<name>.text goes to
  // xdg.md. The match is case-sensitive, so "Programs" is not split. Empty segments count as
  // segments: "programs..x" gives "programs/.md", while an empty first segment becomes "index".
  const Case cases[] = {
      {"homebrew.casks", DocsSource::NixDarwin, "nix-darwin/homebrew.md"},
      {"services.nginx.enable", DocsSource::NixDarwin, "nix-darwin/services/nginx.md"},
      {"programs.git.enable", DocsSource::HomeManager, "home-manager/programs/git.md"},
      {"programs", DocsSource::HomeManager, "home-manager/programs.md"},
      {"Programs.git.enable", DocsSource::HomeManager, "home-manager/Programs.md"},
      {"programs..x", DocsSource::HomeManager, "home-manager/programs/.md"},
      {".hidden.option", DocsSource::HomeManager, "home-manager/index.md"},
      {"services.<name>.enable", DocsSource::HomeManager, "home-manager/services/<name>.md"},
      {"xdg.configFile.<name>.text", DocsSource::HomeManager, "home-manager/xdg.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(doc_key(c.path, c.source), c.key) << c.path;
}

TEST(DocsSourceFilter, WordsInAnyCase) {
  // The whole word must match once case is ignored, and spaces are not trimmed, so " hm" is
  // unknown. Unknown words give the same nullopt as "all" and the empty word.
  const std::pair<std::string, std::optional<DocsSource>> cases[] = {
      {"nix-darwin", DocsSource::NixDarwin},
      {"NIX-DARWIN", DocsSource::NixDarwin},
      {"nixdarwin", DocsSource::NixDarwin},
      {"Darwin", DocsSource::NixDarwin},
      {"home-manager", DocsSource::HomeManager},
      {"HomeManager", DocsSource::HomeManager},
      {"Home", DocsSource::HomeManager},
      {"HM", DocsSource::HomeManager},
      {"all", std::nullopt},
      {"", std::nullopt},
      {" hm", std::nullopt},
      {"nixpkgs", std::nullopt},
  };
  for (const auto& [word, source] : cases) EXPECT_EQ(source_from_filter(word), source) << word;
}

TEST(DocsEntries, TakeUsableElementsWithLoweredCopies) {
  const auto entries = parse_entries(R"([
    {"option_path": "programs.Git.extraConfig", "option_type": "attribute set", "summary": "Extra LINES."},
    {"option_path": ""},
    "text",
    {"option_path": "programs.git.enable", "option_type": null, "summary": 5},
    {"summary": "no path"}
  ])",
                                     DocsSource::HomeManager);
  // Of the five elements, the first and fourth have a usable path. The fourth stays although its
  // summary is a number: the summary becomes empty, where validate_docs_json would refuse the
  // document.
  ASSERT_EQ(entries.size(), 2u);
  // Only the two lowered copies lose their capitals; the path and the page key keep "Git" as
  // written.
  EXPECT_EQ(entries[0], (DocsOptionEntry{.option_path = "programs.Git.extraConfig",
                                         .summary = "Extra LINES.",
                                         .option_path_lower = "programs.git.extraconfig",
                                         .summary_lower = "extra lines.",
                                         .doc_key = "home-manager/programs/Git.md",
                                         .option_type = "attribute set",
                                         .source = DocsSource::HomeManager}));
  EXPECT_EQ(entries[1].summary, "");
  EXPECT_EQ(entries[1].option_type, std::nullopt);

  // The capture starts after the first parse, so the single message counted below comes from the
  // broken text.
  logging::LogCapture logs;
  EXPECT_TRUE(parse_entries("{broken", DocsSource::NixDarwin).empty());
  ASSERT_EQ(logs.messages(kLogTarget).size(), 1u);
  EXPECT_TRUE(logs.messages(kLogTarget)[0].starts_with("[docs_system] failed to parse nix-darwin docs JSON: "));
}

TEST(DocsIndexBuild, NixDarwinFirstAndFirstFailureWins) {
  logging::LogCapture logs;
  // The paths are out of alphabetical order on purpose: b.x must stay before a.y, as entries keep
  // the order of their document.
  auto index = initialize_docs_index_from_strs(R"([{"option_path": "b.x"}, {"option_path": "a.y"}])",
                                               R"([{"option_path": "c.z"}])");
  ASSERT_TRUE(index) << index.error().full_message();
  ASSERT_EQ(index->entries.size(), 3u);
  EXPECT_EQ(index->entries[0].option_path, "b.x");
  EXPECT_EQ(index->entries[1].option_path, "a.y");
  EXPECT_EQ(index->entries[2].source, DocsSource::HomeManager);
  EXPECT_EQ(
      logs.messages(kLogTarget),
      std::vector<std::string>{"[docs_system] build docs index with 2 nix-darwin + 1 home-manager = 3 total entries"});

  // Both texts are bad here, and the error names nix-darwin because that set is checked first.
  EXPECT_EQ(initialize_docs_index_from_strs("[]", "x").error().message(),
            "nix-darwin docs JSON contains no docs entries");
  // The position is attached straight to the label, which gives "home-manager docs JSON[0]".
  EXPECT_EQ(initialize_docs_index_from_strs(R"([{"option_path": "a"}])", "[3]").error().message(),
            "home-manager docs JSON[0] is not an object");
}

TEST(EmbeddedSnapshots, ReadBackAsTheShippedFilesAndGiveTheirCounts) {
  const std::string nix_darwin = resource("nix-darwin-docs.json");
  const std::string home_manager = resource("home-manager-docs.json");
  EXPECT_EQ(embedded_snapshot(DocsSource::NixDarwin), nix_darwin);
  EXPECT_EQ(embedded_snapshot(DocsSource::HomeManager), home_manager);

  auto index = initialize_docs_index_from_strs(embedded_snapshot(DocsSource::NixDarwin),
                                               embedded_snapshot(DocsSource::HomeManager));
  ASSERT_TRUE(index) << index.error().full_message();
  // The parsed count must equal the count taken from the text, so a record dropped while parsing
  // shows up as a difference.
  EXPECT_EQ(index->count(DocsSource::NixDarwin), records_in(nix_darwin));
  EXPECT_EQ(index->count(DocsSource::HomeManager), records_in(home_manager));
  // These floors catch a snapshot that was cut short, which the equal counts above would let
  // through.
  EXPECT_GT(records_in(nix_darwin), 1000u);
  EXPECT_GT(records_in(home_manager), 5000u);
  // Nothing was skipped, and every key belongs to its set.
  for (const DocsOptionEntry& entry : index->entries) {
    EXPECT_FALSE(entry.option_path.empty());
    EXPECT_TRUE(entry.doc_key.starts_with(std::string(display_text(entry.source)) + "/")) << entry.doc_key;
    EXPECT_EQ(entry.summary_lower, utils::ascii_lowercase(entry.summary));
  }
}

}  // namespace
}  // namespace ravlin::docs::docs_system
