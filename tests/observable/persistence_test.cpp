/*
 * Checks how JSON state files are read, written and recovered, using real files in temporary
 * folders. A read ends in a value, in nothing for an absent file, or in an error whose kind says
 * whether the contents were unusable. That kind decides what loading does next: unusable contents
 * are moved aside and the defaults returned, while other read failures go back to the caller. Each
 * test makes its own folder, so none depends on files left by another.
 */
#include "observable/persistence.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "observable/json_io.hpp"
#include "shared_types/git_status.hpp"
#include "state/state_fixture.hpp"
#include "testing/run.hpp"

namespace ravlin::observable {
namespace {

namespace fs = std::filesystem;
using persistence::JsonFile;

// Directory iteration has no specified order, so the names are sorted to compare equal to a fixed
// list. Subfolders are listed but not entered, and a missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JsonIo, ReadsMissingEmptyBrokenAndValidFiles) {
  testing::TempDir tmp;
  // Two layers: value() unwraps the result, and the optional inside is empty. An absent file is
  // therefore a success, not an error.
  EXPECT_EQ(json_io::read_json_file(tmp / "none.json").value(), std::nullopt);

  const fs::path empty = tmp.write("empty.json", "");
  auto r = json_io::read_json_file(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse JSON at " + empty.string());
  EXPECT_TRUE(json_io::is_unusable_contents(r.error()));

  // In UTF-8 the byte e9 opens a three-byte sequence, but a quote follows it, so decoding fails
  // before any parsing. Hence "failed to read" here, against "failed to parse" for the empty file.
  const fs::path latin1 = tmp.write("latin1.json", "\"caf\xe9\"");
  r = json_io::read_json_file(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read JSON at " + latin1.string());
  EXPECT_TRUE(json_io::is_unusable_contents(r.error()));
  // The kind travels with the error, not its words: context added on the
  // way up keeps it, and the same words from elsewhere do not make it.
  EXPECT_TRUE(json_io::is_unusable_contents(Error(r.error()).add_context("failed to load the settings")));
  EXPECT_FALSE(json_io::is_unusable_contents(Error("failed to parse JSON at " + empty.string())));
  EXPECT_FALSE(json_io::is_unusable_contents(
      Error("stream did not contain valid UTF-8").add_context("failed to read JSON at " + latin1.string())));

  // A folder where the file should be: a read failure, not unusable contents.
  fs::create_directory(tmp / "dir.json");
  r = json_io::read_json_file(tmp / "dir.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read JSON at " + (tmp / "dir.json").string());
  EXPECT_FALSE(json_io::is_unusable_contents(r.error()));

  EXPECT_EQ(json_io::read_json_file(tmp.write("ok.json", R"({"b": 1, "a": [true]})")).value(),
            wire::Value::parse(R"({"a":[true],"b":1})"));
}

TEST(JsonIo, WritesSortedPrettyAtomicallyCreatingFolders) {
  testing::TempDir tmp;
  const fs::path file = tmp / "a" / "b" / "state.json";
  ASSERT_TRUE(json_io::write_json_file(
      file, wire::Value::parse(
                R"({"configDir":"/x","autoSummarizeOnFocus":true,"autoFormatNixFiles":false,"empty":{},"list":[]})")));
  // Keys come out sorted although configDir was given first; empty containers stay on one line,
  // and no newline ends the file.
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"autoFormatNixFiles\": false,\n  \"autoSummarizeOnFocus\": true,\n  \"configDir\": \"/x\",\n"
            "  \"empty\": {},\n  \"list\": []\n}");
  EXPECT_EQ(testing::file_mode(file), 0600);
  // A temporary file left behind by the write would show up here as a second name.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"state.json"});

  // A regular file cannot hold a folder, so creating the parent fails, and the error names that
  // folder rather than s.json.
  testing::write_file(tmp / "blocker", "x");
  auto w = json_io::write_json_file(tmp / "blocker" / "sub" / "s.json", wire::Value::object());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "failed to create directory " + (tmp / "blocker" / "sub").string());
}

TEST(Persistence, UnusableFilesAreMovedAsideBeforeDefaultsAreUsed) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::string contents;
  };
  // Each case fails at a different stage: cut-off JSON, valid JSON with a string for
  // rebuildNeeded, and bytes that cannot be decoded.
  for (const Case& c : std::vector<Case>{{"not json", "{\"rebuildNeeded\": tru"},
                                         {"wrong shape", R"({"rebuildNeeded": "yes"})"},
                                         {"not utf-8", "\xff\xfe"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    const fs::path file = dir / "state.json";
    testing::write_file(file, c.contents);
    JsonFile backend(file);
    // Made anew for each case, so the count of one message below covers this load alone.
    logging::LogCapture logs;
    shared_types::GitState defaults;
    defaults.rebuild_needed = true;
    auto loaded = persistence::load_or_default<shared_types::GitState>(backend, defaults);
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    EXPECT_EQ(*loaded, defaults);
    EXPECT_FALSE(fs::exists(file));
    const auto names = names_in(dir);
    // One entry means the file was renamed, not copied, and that no defaults were written in its
    // place.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("state.json.unreadable-")) << names[0];
    EXPECT_EQ(testing::read_file(dir / names[0]), c.contents);  // the user's bytes, untouched
    ASSERT_EQ(logs.messages("ravlin::observable").size(), 1u);
    EXPECT_NE(logs.messages("ravlin::observable")[0].find(names[0]), std::string::npos);
  }

  // A file that cannot be read at all stays where it is and fails the load.
  fs::create_directories(tmp / "io" / "state.json");
  JsonFile io(tmp / "io" / "state.json");
  auto failed = persistence::load_or_default<shared_types::GitState>(io);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to read JSON at " + (tmp / "io" / "state.json").string());

  // Nothing stored: the defaults, nothing moved.
  JsonFile none(tmp / "none.json");
  EXPECT_EQ(persistence::load_or_default<shared_types::GitState>(none).value(), shared_types::GitState{});
}

TEST(Persistence, SetAsideKeepsEarlierCopies) {
  testing::TempDir tmp;
  const fs::path file = tmp / "s.json";
  testing::write_file(file, "one");
  auto first = json_io::set_aside(file).value();
  testing::write_file(file, "two");
  auto second = json_io::set_aside(file).value();
  ASSERT_TRUE(first && second);
  // Two calls in quick succession must still pick different names, or the second move would
  // replace the first copy.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testing::read_file(*first), "one");
  EXPECT_EQ(testing::read_file(*second), "two");
  // The second call moved the file away, so nothing is left to move: a success without a path.
  EXPECT_EQ(json_io::set_aside(file).value(), std::nullopt);
}

}  // namespace
}  // namespace ravlin::observable
