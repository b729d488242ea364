/*
 * Runs the start-up of the docs index against a fake nix and checks which index serves, in which
 * order indexes are installed and how the background refresh ends. A test sets the cache and nix's
 * answers first, then captures logs, starts initialization and waits for the work to finish before
 * it looks at results. Installs are read back from log lines, the served index from its first
 * entry. Time is manual, so retry waits pass at once, except in the shutdown test, which needs a
 * task that really sleeps.
 */
#include "evolve/search_docs/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "docs/fake_nix.hpp"
#include "docs/generated_docs.hpp"
#include "evolve/search_docs/index_slot.hpp"
#include "evolve/search_docs/search.hpp"
#include "logging/capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::search_docs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using docs::docs_system::DocsIndex;
using docs::docs_system::DocsSource;
namespace generated = docs::generated_docs;

constexpr std::int64_t kNow = 1'800'000'000;

// An application whose data folder holds the cache, on a clock that only
// moves when the refresh task waits, with the fake `nix` of the generator.
class StartWorld {
 public:
  // The application already exists when this body runs, since members are built first. The data
  // folder set here therefore reaches only code that looks it up later, as start-up does.
  StartWorld() {
    env.set("RAVLIN_APP_DATA_DIR", data().string());
    nix.options(DocsSource::NixDarwin, R"({"fresh.darwin": {"description": "D", "type": "boolean"}})");
    nix.options(DocsSource::HomeManager, R"({"fresh.home": {"description": "H", "type": "boolean"}})");
  }
  // Tasks must stop while the clock, the environment and the fake nix they use are still alive;
  // members are destroyed only after this body.
  ~StartWorld() { app.shutdown(); }

  fs::path data() const { return tmp / "data"; }
  // Gives an empty string when no index is installed. An installed index must have at least one
  // entry, because front() on an empty list is undefined.
  std::string first_option() const {
    return with_docs_index(app, [](const DocsIndex* index) { return index ? index->entries.front().option_path : ""; });
  }
  void write_cache(std::int64_t generated_at) const {
    testing::write_file(data() / generated::kNixDarwinFile, R"([{"option_path": "cached.darwin"}])");
    testing::write_file(data() / generated::kHomeManagerFile, R"([{"option_path": "cached.home"}])");
    testing::write_file(data() / generated::kMetaFile,
                        R"({"schema_version":1,"generated_at":)" + std::to_string(generated_at) + "}");
  }
  std::vector<std::string> installs(const logging::LogCapture& logs) const {
    std::vector<std::string> labels;
    for (const auto& line : logs.messages(kLogTarget)) {
      constexpr std::string_view kPrefix = "[search_docs] build docs index from ";
      // find() counts from the start of the line, so the prefix length is taken off: for the label
      // "static docs" it gives 47, and 47 - 36 leaves its 11 characters. Without " with " the
      // length is huge and substr() stops at the end of the line.
      if (line.starts_with(kPrefix))
        labels.push_back(line.substr(kPrefix.size(), line.find(" with ") - kPrefix.size()));
    }
    return labels;
  }

  system::nix::test::NixSandbox sandbox;
  testing::TempDir tmp{"ravlin-docs-start"};
  docs::test::FakeDocsNix nix{sandbox, tmp / "control"};
  testing::ScopedEnv env;
  utils::ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(kNow)};
  platform::AppHandle app = platform::AppHandle::create(
      {.folders = platform::UserFolders::under(tmp / "home"), .clock = &clock});
};

TEST(DocsStartup, FreshCompleteCacheIsInstalledWithoutRefresh) {
  StartWorld world;
  world.write_cache(kNow - 3600);
  logging::LogCapture logs;
  auto task = start_docs_index_initialization(world.app);
  ASSERT_TRUE(task) << task.error().full_message();
  // The join lets initialization decide about a refresh, and wait_idle() then covers whatever it
  // started, so an empty call list below means that no refresh ran.
  task->join();
  world.app.tasks().wait_idle();
  EXPECT_EQ(world.installs(logs), std::vector<std::string>{"generated docs cache"});
  EXPECT_EQ(world.first_option(), "cached.darwin");
  EXPECT_FALSE(generated_docs_refresh_started(world.app));
  EXPECT_TRUE(world.nix.calls().empty());
}

TEST(DocsStartup, WithoutCacheTheShippedIndexServesUntilTheGeneratedOneComes) {
  StartWorld world;
  logging::LogCapture logs;
  initialize_docs_index_for_app(world.app);
  world.app.tasks().wait_idle();
  EXPECT_EQ(world.installs(logs), (std::vector<std::string>{"static docs", "generated docs"}));
  EXPECT_TRUE(logs.contains("[search_docs] generated docs cache not ready: generated docs cache is incomplete under " +
                            world.data().string()));
  EXPECT_EQ(world.first_option(), "fresh.darwin");
  EXPECT_TRUE(generated_docs_refresh_started(world.app));
  // Nothing waited, so the manual clock still stands at kNow when the stamp is written.
  EXPECT_EQ(testing::read_file(world.data() / generated::kMetaFile),
            R"({"schema_version":1,"generated_at":1800000000})");
  // first_option() sees only the nix-darwin side; this search shows that the Home Manager options
  // arrived in the same index.
  EXPECT_EQ(execute_search_docs(world.app, "", std::string_view("home-manager/fresh.md"), 10, std::nullopt),
            "home-manager/fresh.md (1 option):\n\noption | type | summary\nfresh.home | boolean | H");

  // A second start finds the refresh flag set and starts nothing more.
  initialize_docs_index_for_app(world.app);
  world.app.tasks().wait_idle();
  EXPECT_EQ(world.nix.calls().size(), 2u);
}

// What Debian's nix prints when it cannot fetch the pinned flakes on a
// machine without its build group or a network.
constexpr std::string_view kOfflineNixOutput =
    "warning: the group 'nixbld' specified in 'build-users-group' does not exist\n"
    "warning: you don't have Internet access; disabling some network-dependent features\n"
    "warning: error: unable to download 'https://api.github.com/repos/nix-darwin/nix-darwin/tarball/adda04f': "
    "Couldn't resolve host name (6); retrying in 338 ms\n"
    "error: unable to download 'https://api.github.com/repos/nix-darwin/nix-darwin/tarball/adda04f': Couldn't "
    "resolve host name (6)\n"
    "(use '--show-trace' to show detailed location information)\n"
    "\n";

// Each failed attempt is one warning line with Nix's error line as the
// cause; Nix's whole output is in the log at debug level.
TEST(DocsStartup, RefreshRetriesThenGivesUp) {
  StartWorld world;
  world.nix.fail(DocsSource::NixDarwin, kOfflineNixOutput);
  world.nix.fail(DocsSource::HomeManager, "error: no network either");
  logging::LogCapture logs;
  initialize_docs_index_for_app(world.app);
  world.app.tasks().wait_idle();

  // The cause is the line that begins with "error:"; the earlier one that begins with "warning:
  // error:" is passed over.
  const std::string error =
      "failed to generate nix-darwin options JSON: error: unable to download "
      "'https://api.github.com/repos/nix-darwin/nix-darwin/tarball/adda04f': Couldn't resolve host name (6)";
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.level == logging::Level::Warn && line.target == kLogTarget) warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[search_docs] failed to generate docs index (retrying in 30s): " + error,
                          "[search_docs] failed to generate docs index (retrying in 120s): " + error,
                          "[search_docs] failed to generate docs index (retrying in 600s): " + error,
                          "[search_docs] failed to generate docs index; giving up for this session: " + error,
                      }));
  std::size_t outputs = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == logging::Level::Debug &&
        line.message.starts_with("[generated_docs] nix build for nix-darwin options failed (") &&
        line.message.ends_with("its output:\n" + std::string(kOfflineNixOutput))) {
      ++outputs;
    }
  }
  EXPECT_EQ(outputs, 4u);
  // Only the waits move the clock: 30 + 120 + 600 = 750 seconds.
  EXPECT_EQ(world.clock.system_now(), std::chrono::system_clock::time_point{} + std::chrono::seconds(kNow) + 750s);
  // Four attempts with two builds each: Home Manager is still built after nix-darwin has failed,
  // though the warnings quote only the nix-darwin error.
  EXPECT_EQ(world.nix.calls().size(), 8u);
  // Giving up clears the flag, so a later start can try again.
  EXPECT_FALSE(generated_docs_refresh_started(world.app));
  EXPECT_EQ(world.installs(logs), std::vector<std::string>{"static docs"});
}

TEST(DocsStartup, StaleCacheServesWhenGenerationFails) {
  StartWorld world;
  // Eight days, 691,200 seconds, is past the age limit, while the one hour of the first test is
  // within it.
  world.write_cache(kNow - 8 * 86'400);
  world.nix.fail(DocsSource::NixDarwin, "error: offline");
  logging::LogCapture logs;
  initialize_docs_index_for_app(world.app);
  world.app.tasks().wait_idle();
  // The stale cache is installed under the same label as newly generated docs, so the first option
  // has to tell them apart.
  EXPECT_EQ(world.installs(logs), (std::vector<std::string>{"static docs", "generated docs"}));
  EXPECT_TRUE(
      logs.contains("[generated_docs] regeneration failed; serving stale generated docs: "
                    "failed to generate nix-darwin options JSON: error: offline"));
  EXPECT_EQ(world.first_option(), "cached.darwin");
}

TEST(DocsStartup, ShutdownEndsTheRefreshWhileItWaits) {
  StartWorld world;
  world.nix.fail(DocsSource::NixDarwin, "error: no network");
  // A real clock: the task sleeps 30 s after its first attempt unless stopped.
  testing::TempDir home;
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(home.path())});
  logging::LogCapture logs;
  initialize_docs_index_for_app(app);
  // Shutdown has to come after the first failure, or it could end the task before there is a wait
  // to interrupt.
  ASSERT_TRUE(logs.wait_for("(retrying in 30s)", 1, 120s)) << "the first attempt never ended";
  const auto before = std::chrono::steady_clock::now();
  app.shutdown();
  // Less than the 30 second wait, so passing means the sleep was cut short and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_FALSE(logs.contains("(retrying in 120s)"));
}

}  // namespace
}  // namespace ravlin::evolve::search_docs
