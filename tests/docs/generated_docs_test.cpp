/*
 * Drives the loader and its helper functions over real files, with a scripted nix, a clock set by
 * hand and a throwaway cache folder. A load either takes the two docs files from the cache or has
 * nix build an options.json, turns it into docs JSON, writes that to the cache and merges both
 * sets into one index. A small record with the time of generation decides whether the cache is
 * still fresh. The tests set up cache files and nix answers first, load, then check the index, the
 * files left behind, the nix runs and the log. One test runs the installed nix instead of the
 * script.
 */
#include "docs/generated_docs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "docs/fake_nix.hpp"
#include "logging/capture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::docs::generated_docs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using docs_system::DocsSource;

// The loader's clock stands at this second. Some tests spell the same value out as 1800000000 in
// the record they expect, so the two must change together.
constexpr std::uint64_t kNow = 1'800'000'000;

// The expressions as the generator must pass them, byte for byte.
const std::string kNixDarwinExpression =
    "\nlet\n  \n"
    "        flake = builtins.getFlake \"github:nix-darwin/nix-darwin/adda04f0bf4819575b1978c2f8d78401b3c2be12\";\n"
    "        pkgs = import flake.inputs.nixpkgs {};\n"
    "        eval = flake.lib.darwinSystem {\n"
    "          inherit pkgs;\n"
    "          modules = [{\n"
    "            _module.check = false;\n"
    "            networking.hostName = \"dummy\";\n"
    "            networking.domain = \"local\";\n"
    "          }];\n"
    "        };\n"
    "      \n"
    "\n"
    "  optionsDoc = pkgs.nixosOptionsDoc {\n"
    "    options = builtins.removeAttrs eval.options [ \"_module\" ];\n"
    "  };\n"
    "in\n"
    "  optionsDoc.optionsJSON\n";
// The fake nix knows this set by the word homeManagerConfiguration in the text; without it the
// build would be answered as nix-darwin.
const std::string kHomeManagerExpression =
    "\nlet\n  \n"
    "        hm = builtins.getFlake \"github:nix-community/home-manager/8355f0a16b2dbb06a97959a918af5b239bbe05ae\";\n"
    "        pkgs = import hm.inputs.nixpkgs {};\n"
    "        eval = hm.lib.homeManagerConfiguration {\n"
    "          inherit pkgs;\n"
    "          modules = [{\n"
    "            _module.check = pkgs.lib.mkForce false;\n"
    "            home.stateVersion = \"23.11\";\n"
    "            home.username = \"user\";\n"
    "            home.homeDirectory = \"/home/user\";\n"
    "          }];\n"
    "        };\n"
    "      \n"
    "\n"
    "  optionsDoc = pkgs.nixosOptionsDoc {\n"
    "    options = builtins.removeAttrs eval.options [ \"_module\" ];\n"
    "  };\n"
    "in\n"
    "  optionsDoc.optionsJSON\n";

// The options.json the fake build of nix-darwin serves: members out of
// order, a non-object member, an option without a usable type or
// description.
constexpr std::string_view kDarwinOptions = R"({
  "b.opt": {"description": "B desc", "type": "boolean"},
  "a.opt": {"description": "A \"quoted\"\nline – ü", "type": "list of string", "declarations": ["x"]},
  "c.skip": 5,
  "d.notype": {"description": 7}
})";
constexpr std::string_view kDarwinDocs = R"([
  {
    "option_path": "a.opt",
    "option_type": "list of string",
    "summary": "A \"quoted\"\nline – ü"
  },
  {
    "option_path": "b.opt",
    "option_type": "boolean",
    "summary": "B desc"
  },
  {
    "option_path": "d.notype",
    "option_type": null,
    "summary": ""
  }
]
)";
constexpr std::string_view kHomeOptions = R"({"programs.git.enable": {"description": "Git.", "type": "boolean"}})";

// A fake `nix` (docs/fake_nix.hpp) serving the two options documents
// above, a cache folder and the clock of the loader.
class GenerationWorld {
 public:
  // Both sets can be built from the start; a test that wants a failure or another output adds that
  // file, which the script looks for before these options.
  GenerationWorld() {
    nix.options(DocsSource::NixDarwin, kDarwinOptions);
    nix.options(DocsSource::HomeManager, kHomeOptions);
  }
  // This body runs before the members are destroyed, so the group is shut down while the clock and
  // the folders still exist.
  ~GenerationWorld() { tasks.shutdown(); }

  fs::path control() const { return nix.control(); }
  fs::path cache() const { return tmp / "cache"; }
  void fail(DocsSource source, std::string_view text) const { nix.fail(source, text); }
  void stdout_text(DocsSource source, std::string_view text) const { nix.stdout_text(source, text); }
  std::vector<std::string> calls() const { return nix.calls(); }
  std::vector<std::string> args(DocsSource source) const { return nix.args(source); }
  std::string cached(std::string_view name) const { return testing::read_file(cache() / name); }
  void write_cache(std::string_view name, std::string_view text) const { testing::write_file(cache() / name, text); }
  // Writes the record in the same form as the loader does, so a test can age the cache by choosing
  // the time.
  void write_meta(std::uint64_t generated_at) const {
    write_cache(kMetaFile, R"({"schema_version":1,"generated_at":)" + std::to_string(generated_at) + "}");
  }
  // A new loader is made for each call, so two loads in one test share the cache folder, the clock
  // and the task group but no state of a loader object.
  Result<docs_system::DocsIndex> load() {
    GeneratedDocsIndexLoader loader(cache(), clock, tasks);
    return loader.load();
  }

  // Members are built in this order: nix needs both the sandbox and the temporary folder, so it
  // must stay below them.
  system::nix::test::NixSandbox sandbox;
  testing::TempDir tmp{"ravlin-docs"};
  test::FakeDocsNix nix{sandbox, tmp / "control"};
  utils::ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(kNow)};
  utils::TaskGroup tasks;
};

// Keeps the order of the index, so the comparisons in the tests check the order of the entries as
// well as their presence.
std::vector<std::string> paths_of(const docs_system::DocsIndex& index) {
  std::vector<std::string> out;
  for (const auto& entry : index.entries) out.push_back(entry.option_path);
  return out;
}

TEST(GeneratedDocs, GeneratesBothSetsAtOnceAndWritesTheCache) {
  GenerationWorld world;
  // With the handshake a loader that built one set after the other would fail here: the first
  // build would wait for a partner that never starts.
  world.nix.handshake();
  auto index = world.load();
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"a.opt", "b.opt", "d.notype", "programs.git.enable"}));

  EXPECT_EQ(world.cached(kNixDarwinFile), kDarwinDocs);
  EXPECT_EQ(world.cached(kHomeManagerFile),
            "[\n  {\n    \"option_path\": \"programs.git.enable\",\n    \"option_type\": \"boolean\",\n"
            "    \"summary\": \"Git.\"\n  }\n]\n");
  EXPECT_EQ(world.cached(kMetaFile), R"({"schema_version":1,"generated_at":1800000000})");

  // The whole argument list is compared, so an added flag or one changed space in the expression
  // fails the test.
  EXPECT_EQ(world.args(DocsSource::NixDarwin),
            (std::vector<std::string>{"build", "--impure", "--no-link", "--json", "--expr", kNixDarwinExpression}));
  EXPECT_EQ(world.args(DocsSource::HomeManager),
            (std::vector<std::string>{"build", "--impure", "--no-link", "--json", "--expr", kHomeManagerExpression}));
  // Both ran in the cache folder.
  EXPECT_EQ(world.calls(), (std::vector<std::string>{"home-manager " + world.cache().string(),
                                                     "nix-darwin " + world.cache().string()}));
}

// A record is fresh up to and including 604,800 seconds, which is seven days; one second more
// makes it stale. A time one day ahead of the clock still counts as fresh. Member order and
// unknown members make no difference, but another schema version, a missing or negative time, text
// that is not JSON and a missing record all count as stale.
TEST(GeneratedDocs, FreshnessFollowsTheRecordAndTheClock) {
  GenerationWorld world;
  struct Case {
    std::string meta;  // empty: no record
    bool fresh;
  };
  const std::string now = std::to_string(kNow);
  const Case cases[] = {
      {R"({"schema_version":1,"generated_at":)" + std::to_string(kNow - 604'800) + "}", true},
      {R"({"schema_version":1,"generated_at":)" + std::to_string(kNow - 604'801) + "}", false},
      {R"({"schema_version":1,"generated_at":)" + std::to_string(kNow + 86'400) + "}", true},
      {R"({"generated_at":)" + now + R"(,"other":true,"schema_version":1})", true},
      {R"({"schema_version":2,"generated_at":)" + now + "}", false},
      {R"({"schema_version":1})", false},
      {R"({"schema_version":1,"generated_at":-5})", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Clears the record of the case before, so that the case with empty text really runs without
    // one.
    fs::remove(world.cache() / kMetaFile);
    if (!c.meta.empty()) world.write_cache(kMetaFile, c.meta);
    EXPECT_EQ(GeneratedDocsIndexLoader::cache_meta_is_fresh(world.cache(), world.clock), c.fresh) << c.meta;
  }

  // A clock before the epoch: fresh.
  utils::ManualClock early{std::chrono::system_clock::time_point{} - 10s};
  world.write_meta(kNow);
  EXPECT_TRUE(GeneratedDocsIndexLoader::cache_meta_is_fresh(world.cache(), early));

  // Complete: both files and a fresh record.
  EXPECT_FALSE(GeneratedDocsIndexLoader::has_cached_docs(world.cache(), world.clock));
  world.write_cache(kNixDarwinFile, kDarwinDocs);
  // One docs file beside a fresh record is not enough.
  EXPECT_FALSE(GeneratedDocsIndexLoader::has_cached_docs(world.cache(), world.clock));
  // The nix-darwin text serves here too, since the check is about the files being there and not
  // about which options they list.
  world.write_cache(kHomeManagerFile, kDarwinDocs);
  EXPECT_TRUE(GeneratedDocsIndexLoader::has_cached_docs(world.cache(), world.clock));
  // Both files are still in place, so the record's age, one second over the limit, is what turns
  // the answer.
  world.write_meta(kNow - 604'801);
  EXPECT_FALSE(GeneratedDocsIndexLoader::has_cached_docs(world.cache(), world.clock));
}

TEST(GeneratedDocs, CompleteCacheIsReadWithoutNix) {
  GenerationWorld world;
  world.write_cache(kNixDarwinFile, kDarwinDocs);
  // An entry with nothing but a path is accepted, so type and summary may be absent in a cached
  // file.
  world.write_cache(kHomeManagerFile, R"([{"option_path": "home.x"}])");
  world.write_meta(kNow - 3600);
  auto index = world.load();
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"a.opt", "b.opt", "d.notype", "home.x"}));
  // No log of runs means the script was never started. The record must also keep its old time:
  // reading the cache does not extend its life.
  EXPECT_TRUE(world.calls().empty());
  EXPECT_EQ(world.cached(kMetaFile), R"({"schema_version":1,"generated_at":)" + std::to_string(kNow - 3600) + "}");
}

TEST(GeneratedDocs, StaleCacheIsRegeneratedWhole) {
  GenerationWorld world;
  world.write_cache(kNixDarwinFile, R"([{"option_path": "old.darwin"}])");
  world.write_cache(kHomeManagerFile, R"([{"option_path": "old.home"}])");
  // Eight days are 691,200 seconds, past the limit of 604,800. Both old files are valid JSON, so
  // age alone is what causes the rebuild.
  world.write_meta(kNow - 8 * 86'400);
  auto index = world.load();
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"a.opt", "b.opt", "d.notype", "programs.git.enable"}));
  EXPECT_EQ(world.calls().size(), 2u);
  EXPECT_EQ(world.cached(kNixDarwinFile), kDarwinDocs);
  EXPECT_EQ(world.cached(kMetaFile), R"({"schema_version":1,"generated_at":1800000000})");
}

// The record is one day old and thus fresh, so the nix-darwin file is kept and a single build
// fills the gap. The record then moves to the present, although the kept file was not rebuilt: its
// entries can therefore be older than the record says.
TEST(GeneratedDocs, MissingSetIsGeneratedAloneAndTheRecordRenewed) {
  GenerationWorld world;
  world.write_cache(kNixDarwinFile, R"([{"option_path": "kept.darwin"}])");
  world.write_meta(kNow - 86'400);
  auto index = world.load();
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"kept.darwin", "programs.git.enable"}));
  EXPECT_EQ(world.calls(), std::vector<std::string>{"home-manager " + world.cache().string()});
  EXPECT_EQ(world.cached(kMetaFile), R"({"schema_version":1,"generated_at":1800000000})");
}

TEST(GeneratedDocs, FailedGenerationServesTheStaleCache) {
  GenerationWorld world;
  world.write_cache(kNixDarwinFile, R"([{"option_path": "old.darwin"}])");
  world.write_cache(kHomeManagerFile, R"([{"option_path": "old.home"}])");
  // Kept as a string so that the end of the test can show the record unchanged. A renewed time
  // would make the old docs look fresh and stop later loads from trying again.
  const std::string old_meta = R"({"schema_version":1,"generated_at":)" + std::to_string(kNow - 8 * 86'400) + "}";
  world.write_cache(kMetaFile, old_meta);
  world.fail(DocsSource::NixDarwin, "error: unable to download\n");
  world.fail(DocsSource::HomeManager, "error: hm failed\n");

  logging::LogCapture logs;
  auto index = world.load();
  ASSERT_TRUE(index) << index.error().full_message();
  EXPECT_EQ(paths_of(*index), (std::vector<std::string>{"old.darwin", "old.home"}));
  // Both builds failed, yet the warning gives the nix-darwin error, and the caller still gets a
  // successful result.
  EXPECT_TRUE(
      logs.contains("[generated_docs] regeneration failed; serving stale generated docs: "
                    "failed to generate nix-darwin options JSON: error: unable to download"));
  EXPECT_EQ(world.cached(kMetaFile), old_meta);
}

TEST(GeneratedDocs, WithoutCacheTheNixDarwinFailureIsReported) {
  GenerationWorld world;
  world.fail(DocsSource::NixDarwin, "boom-darwin");
  world.fail(DocsSource::HomeManager, "boom-home");
  auto index = world.load();
  ASSERT_FALSE(index);
  // The two builds may finish in either order, but the error reported is fixed: nix-darwin goes
  // before home-manager.
  EXPECT_EQ(index.error().message(), "failed to generate nix-darwin options JSON: boom-darwin");
  EXPECT_FALSE(fs::exists(world.cache() / kMetaFile));

  // One set failing keeps the other's fresh file, but no record is written.
  fs::remove(world.control() / "fail-home-manager");
  // The control file for nix-darwin is still there, so this second load fails the same way while
  // home-manager now succeeds.
  EXPECT_EQ(world.load().error().message(), "failed to generate nix-darwin options JSON: boom-darwin");
  EXPECT_TRUE(fs::exists(world.cache() / kHomeManagerFile));
  EXPECT_FALSE(fs::exists(world.cache() / kMetaFile));
}

TEST(GeneratedDocs, AGroupThatTakesNoTasksFailsTheLoadWithoutStoppingTheProcess) {
  GenerationWorld world;
  // The destructor of the world shuts the group down once more, so shutdown must bear being called
  // twice.
  world.tasks.shutdown();
  auto index = world.load();
  ASSERT_FALSE(index);
  // The set that needed the group is nix-darwin: the list of runs below holds home-manager alone.
  EXPECT_EQ(index.error().message(), "failed to spawn thread");
  // The other set was still produced on the caller's thread.
  EXPECT_EQ(world.calls(), std::vector<std::string>{"home-manager " + world.cache().string()});
}

// What `nix build --json` prints for one build with the given outputs.
std::string built(const std::string& outputs) {
  // The argument is pasted in as raw JSON, which lets the cases pass outputs of the wrong shape. A
  // path given to built_at must need no JSON escaping.
  return R"([{"drvPath":"/nix/store/x.drv","outputs":)" + outputs + "}]\n";
}
std::string built_at(const fs::path& out) { return built(R"({"out":")" + out.string() + R"("})"); }

// Follows one build's answer through the steps that can refuse it: decoding the output, finding a
// path in it, finding options.json below that path, parsing the file and getting at least one
// entry out of it. Each case goes one way wrong and expects the message of that step.
TEST(GeneratedDocs, BuildOutputProblems) {
  GenerationWorld world;
  fs::create_directories(world.cache());  // where the loader runs the builds
  const fs::path out = world.tmp / "out";
  // The file is placed two folders down, away from share/doc/nixos, so the cases also show that
  // the search goes through subfolders.
  fs::create_directories(out / "deep" / "er");
  struct Case {
    std::string stdout_text;
    std::string options_json;  // written below `out` when not empty
    std::string message;
  };
  const Case cases[] = {
      {"\n \r\n\t\n", "", "nix build for nix-darwin returned no output path"},
      {"/nix/store/abc-options\n", "", "nix build for nix-darwin returned no output path"},  // not the JSON form
      {"[]", "", "nix build for nix-darwin returned no output path"},
      {built("{}"), "", "nix build for nix-darwin returned no output path"},
      {built(R"({"out":7})"), "", "nix build for nix-darwin returned no output path"},
      {built(R"({"out":""})"), "", "nix build for nix-darwin returned no output path"},
      {built_at(world.tmp / "nowhere"), "", "could not find options.json under " + (world.tmp / "nowhere").string()},
      {"\xff\xfe\n", "", "nix build for nix-darwin returned invalid UTF-8"},
      {built_at(out), "{not json", "failed to parse generated options JSON"},
      {built_at(out), "[1, 2]", "generated options JSON root was not an object"},
      {built_at(out), R"({"a": 1, "b": "x"})", "nix-darwin-docs.json contains no docs entries"},
  };
  for (const Case& c : cases) {
    world.stdout_text(DocsSource::NixDarwin, c.stdout_text);
    // The file stays for the following cases, each of which overwrites it.
    if (!c.options_json.empty()) testing::write_file(out / "deep" / "er" / "options.json", c.options_json);
    auto text = read_or_generate_docs_json(DocsSource::NixDarwin, world.cache(), true);
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error().message(), c.message);
    // A refused build must leave no docs file, or a later load could take it for a usable cache.
    EXPECT_FALSE(fs::exists(world.cache() / kNixDarwinFile)) << c.message;
  }
  // The first build's output is the path ("out", else the first output by
  // name); a link named options.json is not taken.
  world.stdout_text(DocsSource::NixDarwin, R"([{"drvPath":"/nix/store/x.drv","outputs":{"doc":")" + out.string() +
                                               R"(","man":"/nowhere"}},)" +
                                               R"({"drvPath":"/nix/store/y.drv","outputs":{"out":"/elsewhere"}}])");
  // Removes what the last case wrote, so that the link is the one options.json left. It leads to a
  // document that would convert well, so the failure can come from nothing but the link being
  // skipped.
  fs::remove(out / "deep" / "er" / "options.json");
  testing::write_file(world.tmp / "elsewhere.json", kDarwinOptions);
  fs::create_symlink(world.tmp / "elsewhere.json", out / "options.json");
  EXPECT_EQ(read_or_generate_docs_json(DocsSource::NixDarwin, world.cache(), true).error().message(),
            "could not find options.json under " + out.string());
  // The link is still there, and now a regular file lies one folder down: the search must pass
  // over the first and go on to the second.
  testing::write_file(out / "deep" / "options.json", kDarwinOptions);
  auto text = read_or_generate_docs_json(DocsSource::NixDarwin, world.cache(), true);
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_EQ(*text, kDarwinDocs);
}

// The build the generator asks for, run by the installed nix (offline, on a
// derivation that writes an options file): nix accepts the command and the
// output it names holds the file.
TEST(GeneratedDocs, TheInstalledNixBuildsAndNamesTheOutput) {
  // No FakeDocsNix is made in this test, since its constructor would put the scripted nix in front
  // of the installed one.
  system::nix::test::NixSandbox sandbox;
  // The quotes pass through three layers: C++ turns \\\" into \", Nix turns that into a plain
  // quote, and the shell's single quotes keep it. Nix leaves $out alone because it expands just
  // the ${ form, so the shell fills it in. The file then holds {"a.b": {}} and the newline echo
  // adds.
  const std::string expression =
      "derivation { name = \"ravlin-options-doc\"; system = builtins.currentSystem; builder = \"/bin/sh\";\n"
      "  PATH = \"/usr/bin:/bin\";\n"
      "  args = [ \"-c\" \"mkdir -p $out/share/doc/nixos && echo '{\\\"a.b\\\": {}}' > "
      "$out/share/doc/nixos/options.json\" ]; }";
  auto out = build_output_path(expression, sandbox.root(), "test");
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_TRUE(out->string().starts_with("/nix/store/")) << *out;
  EXPECT_EQ(testing::read_file(*out / "share" / "doc" / "nixos" / "options.json"), "{\"a.b\": {}}\n");

  // A refusal is told by Nix's error line; its whole output goes to the log.
  logging::LogCapture logs;
  auto refused = build_output_path("builtins.abort \"no options here\"", sandbox.root(), "test");
  ASSERT_FALSE(refused);
  const std::string message = refused.error().message();
  EXPECT_TRUE(message.starts_with("failed to generate test options JSON: error: ")) << message;
  EXPECT_NE(message.find("no options here"), std::string::npos) << message;
  // The message must stay on one line, although Nix can print several for an abort.
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_TRUE(logs.contains("[generated_docs] nix build for test options failed (")) << message;
}

TEST(GeneratedDocs, UnusableCacheFilesAreRegenerated) {
  GenerationWorld world;
  logging::LogCapture logs;
  // An object at the root, where a docs file has an array, is enough for the file to be ignored
  // and built anew.
  world.write_cache(kNixDarwinFile, R"({"option_path": "x"})");
  auto text = read_or_generate_docs_json(DocsSource::NixDarwin, world.cache(), false);
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_EQ(*text, kDarwinDocs);
  EXPECT_TRUE(logs.contains("[generated_docs] ignoring invalid generated docs cache " +
                            (world.cache() / kNixDarwinFile).string() + ": nix-darwin-docs.json is not valid JSON"));

  // A folder where the file should be cannot be read, and the new file
  // cannot be put in its place.
  fs::create_directories(world.cache() / kHomeManagerFile / "inside");
  auto home = read_or_generate_docs_json(DocsSource::HomeManager, world.cache(), false);
  ASSERT_FALSE(home);
  const std::string target = (world.cache() / kHomeManagerFile).string();
  EXPECT_EQ(home.error().message(), "failed to write " + target);
  EXPECT_TRUE(logs.contains("[generated_docs] ignoring unreadable generated docs cache " + target + ": "));
  // The short message names the target; the reason, the failed move, is found in the full message
  // alone.
  EXPECT_NE(home.error().full_message().find("failed to move temp cache file into place at " + target),
            std::string::npos);

  // A valid file is taken as it is.
  world.write_cache(kNixDarwinFile, "[ {\"option_path\": \"mine\"} ]");
  EXPECT_EQ(*read_or_generate_docs_json(DocsSource::NixDarwin, world.cache(), false),
            "[ {\"option_path\": \"mine\"} ]");
}

TEST(GeneratedDocs, AtomicWrite) {
  testing::TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "file.json";
  // The first write has to create both parent folders, and the second has to replace an existing
  // file.
  ASSERT_TRUE(write_file_atomically(target, "one"));
  ASSERT_TRUE(write_file_atomically(target, "two"));
  EXPECT_EQ(testing::read_file(target), "two");
  // A bare file name is refused instead of being written to the working directory.
  EXPECT_EQ(write_file_atomically("file.json", "x").error().message(), "file.json has no parent directory");

  // A folder that is not empty cannot be replaced by a file, which makes the last step of the
  // write fail.
  fs::create_directories(tmp / "busy" / "child");
  auto blocked = write_file_atomically(tmp / "busy", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to move temp cache file into place at " + (tmp / "busy").string());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. The list must hold just the two known names, so a
  // temporary file left beside the target after the failed move would show up here.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "busy"}));
}

// Turns the embedded docs back into the form of a build's options.json and converts them again.
// The result must equal the embedded text byte for byte, so a change of the writer's order, indent
// or escaping fails here until the embedded files are changed too.
TEST(GeneratedDocs, WriterFormMatchesTheShippedFiles) {
  for (const DocsSource source : {DocsSource::NixDarwin, DocsSource::HomeManager}) {
    const std::string_view shipped = docs_system::embedded_snapshot(source);
    // The shipped records as the options.json a build gives.
    wire::Value options = wire::Value::object();
    const wire::Value records = *wire::parse(shipped);
    for (const wire::Value& record : records) {
      wire::Value option = {{"description", record["summary"]}, {"loc", wire::Value::array()}};
      // A null type in the docs stands for an option without one, so the member is left out here
      // and must come back as null.
      if (!record["option_type"].is_null()) option["type"] = record["option_type"];
      // Options are keyed by path, so a path listed twice in the embedded text would collapse to
      // one entry and fail the comparison.
      options[record["option_path"].get<std::string>()] = option;
    }
    EXPECT_TRUE(docs_json_from_options(options) == shipped) << docs_system::display_text(source);
  }
}

}  // namespace
}  // namespace ravlin::docs::generated_docs
