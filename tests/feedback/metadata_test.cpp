#include "feedback/metadata.hpp"

#include <gtest/gtest.h>

#include "evolve/evolution_message.hpp"
#include "feedback/feedback_fixture.hpp"
#include "git/fixture.hpp"
#include "secrets/secret_scanner.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"
#include "state/preferences.hpp"
#include "statistics/statistics.hpp"
#include "storage/legacy_kv.hpp"
#include "testing/run.hpp"

namespace ravlin::feedback {
namespace {

namespace fs = std::filesystem;
using namespace shared_types;
using testing::FeedbackFixture;

// Secrets of kinds the bundle's rules know, planted in every source.
const std::string kGithubToken = "ghp_Zx8Kq2Lm4Np6Rt8Vw0Yb2Cd4Ef6Gh8Jk0Mn2";
const std::string kSlackToken = "xoxb-2846017305-5736104828-QxTv8mNc3LpR7sWbY2kHd9Gf";
const std::string kAwsKey = "AKIAZ7Q3P5WNX4LTR2KQ";

FeedbackShareOptions all_on() { return {true, true, true, true, true, true, true, true, true}; }

// A conversation entry as the run record holds it (the agent loop's writer).
wire::Value entry(ai::messages::Message message, std::optional<std::string> key = std::nullopt) {
  return wire::to_value(evolve::EvolutionMessage{std::move(message), evolve::Retention::recent(1), 2, std::move(key)});
}

// A run record whose one message reports a failed build.
std::string failed_build_record() {
  return wire::Value{{"messages", {entry(ai::messages::Message::tool("c", "Build check failed"))}}}.dump();
}

struct MetadataTest : ::testing::Test {
  FeedbackFixture f;
  git::testing::GitRepo repo;
  ravlin::testing::TempDir bin{"ravlin-fake-bin"};
  MetadataOptions options;

  void SetUp() override {
    ASSERT_TRUE(state::register_managed_state(f.app));
    ASSERT_TRUE(state::config_dir::set_config_dir(f.app, repo.path().string()));
    ASSERT_TRUE(state::preferences::write(f.app, [](GlobalPreferences& p) {
      p.host_attr = "studio";
      p.evolve_provider = "openrouter";
      p.evolve_models["openrouter"] = "anthropic/claude-sonnet-4";
    }));
    // The macOS version and Nix come from programs on the search path.
    ravlin::testing::write_script(bin.path(), "sw_vers",
                                  "echo \"$*\" >> '" + (bin / "sw_vers.calls").string() + "'\necho ' 14.5 '");
    ravlin::testing::write_script(bin.path(), "nix", "echo 'nix (Nix) 2.18.1'");
    ravlin::testing::write_script(bin.path(), "login-shell", "echo '" + bin.path().string() + ":/usr/bin:/bin'");
    options.nix_paths.login_shell = bin / "login-shell";
    f.env.set("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH")));
  }

  void plant_repository() {
    repo.write("flake.nix", "{ outputs = _: { }; }\n");
    repo.write("README.md", "docs\n");
    repo.write("flake.lock", R"({"nodes":{
      "nixpkgs":{"locked":{"rev":"abc123","lastModified":1714000000,"narHash":"sha256-x","type":"github"}},
      "nix-darwin":{"locked":{"lastModified":"not a number","owner":"o"}},
      "home-manager":{"original":{"owner":"nix-community"}},
      "root":{"inputs":{"nixpkgs":"nixpkgs"}}},"version":7})");
    repo.commit_all("base");
    repo.write("flake.nix", "{ outputs = _: { token = \"" + kGithubToken + "\"; }; }\n");
    repo.write("README.md", "more docs " + kAwsKey + "\n");
  }

  void plant_logs(int newer_lines) {
    const fs::path logs = f.tmp / ".local/state/ravlin";
    fs::create_directories(logs / "darwin-rebuild_y.log");  // a folder: ignored
    std::string older;
    for (int i = 0; i < 10; ++i) older += "old line\n";
    std::string newer;
    for (int i = 1; i <= newer_lines; ++i) newer += fmt::format("line {}\n", i);
    newer += "slack " + kSlackToken + "\n";
    ravlin::testing::write_file(logs / "darwin-rebuild_2024-01-01_10-00-00.log", older);
    ravlin::testing::write_file(logs / "darwin-rebuild_2024-05-01_10-00-00.log", newer);
    ravlin::testing::write_file(logs / "darwin-rebuild_x.txt", "not a log");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(logs / "darwin-rebuild_2024-01-01_10-00-00.log", now - std::chrono::hours(48));
    fs::last_write_time(logs / "darwin-rebuild_2024-05-01_10-00-00.log", now - std::chrono::hours(1));
    fs::last_write_time(logs / "darwin-rebuild_x.txt", now);
  }

  void plant_evolution() {
    const wire::Value record = {
        {"id", "run-1"},
        {"createdAt", 1714000000},
        {"state", "generated"},
        {"prompt", "install ripgrep with key " + kGithubToken},
        {"edits", wire::Value::array()},
        {"commitHash", nullptr},
        {"summary", nullptr},
        {"messages",
         {entry(ai::messages::Message::tool("call-1", "Build check failed: first"), "build_check_1"),
          entry(ai::messages::Message::user("hello")),
          entry(ai::messages::Message::tool("call-2", "Build check FAILED: error: " + kAwsKey), "build_check_2")}},
        {"thinking", {{{"timestampMs", 2500}, {"iteration", 1}, {"category", "plan"}, {"content", "t"}}}},
        {"toolCalls",
         {{{"timestampMs", 120},
           {"iteration", 1},
           {"tool", "read_file"},
           {"argsSummary", "a"},
           {"resultSummary", "ok"},
           {"success", true}},
          {{"timestampMs", 3400},
           {"iteration", 2},
           {"tool", "build_check"},
           {"argsSummary", ""},
           {"resultSummary", "no"},
           {"success", false}}}},
        {"totalTokens", 1234},
        {"iterations", 4},
        {"buildAttempts", 2},
        {"changesSummary", nullptr},
        {"suggestedCommitMessage", nullptr},
    };
    ASSERT_TRUE(storage::legacy_kv::set_legacy_string(f.app, "evolveMetadata", record.dump()));
  }
};

TEST_F(MetadataTest, AllSectionsAreGatheredAndNoPlantedSecretSurvives) {
  plant_repository();
  plant_logs(350);
  plant_evolution();
  ASSERT_TRUE(statistics::record_evolution_success(f.app, 4));

  const FeedbackMetadata m = gather_metadata(f.app, {"bug", all_on()}, options);

  ASSERT_TRUE(m.system_info);
  EXPECT_EQ(m.system_info->os_version, "14.5");
  EXPECT_EQ(m.system_info->nix_version, "nix (Nix) 2.18.1");
  EXPECT_EQ(m.system_info->app_version, f.app.context().version);
  EXPECT_TRUE(m.system_info->os_name && m.system_info->arch);
  EXPECT_EQ(ravlin::testing::read_file(bin / "sw_vers.calls"), "-productVersion\n");

  ASSERT_TRUE(m.current_app_state_snapshot);
  const wire::Value& snapshot = *m.current_app_state_snapshot;
  EXPECT_EQ(snapshot["configDir"], repo.path().string());
  EXPECT_EQ(snapshot["hostAttr"], "studio");
  EXPECT_EQ(snapshot["feedbackType"], "bug");
  EXPECT_EQ(snapshot["timestamp"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(snapshot["evolution"],
            (wire::Value{{"buildAttempts", 2}, {"hasEvolution", true}, {"iterations", 4}, {"state", "generated"}}));

  ASSERT_TRUE(m.usage_stats);
  EXPECT_EQ(m.usage_stats->total_evolutions, 1u);

  ASSERT_TRUE(m.evolution_log_content);
  EXPECT_EQ(m.evolution_log_content->id, "run-1");
  EXPECT_EQ(m.evolution_log_content->prompt, "install ripgrep with key [REDACTED]");

  ASSERT_TRUE(m.changed_nix_files_diff);
  EXPECT_TRUE(m.changed_nix_files_diff->starts_with("file: flake.nix\nlines: ")) << *m.changed_nix_files_diff;
  EXPECT_EQ(m.changed_nix_files_diff->find("README.md"), std::string::npos);
  EXPECT_TRUE(m.changed_nix_files_diff->ends_with("\n\n"));

  ASSERT_TRUE(m.ai_provider_model_info);
  EXPECT_EQ(m.ai_provider_model_info->evolve_provider, "openrouter");
  EXPECT_EQ(m.ai_provider_model_info->evolve_model, "anthropic/claude-sonnet-4");
  EXPECT_EQ(m.ai_provider_model_info->summary_provider, std::nullopt);
  EXPECT_EQ(m.ai_provider_model_info->total_tokens, 1234u);
  EXPECT_EQ(m.ai_provider_model_info->iterations, 4u);
  EXPECT_EQ(m.ai_provider_model_info->build_attempts, 2u);
  EXPECT_EQ(m.ai_provider_model_info->latency_ms, 3400);

  EXPECT_EQ(m.build_error_output, "Build check FAILED: error: [REDACTED]");

  ASSERT_TRUE(m.flake_inputs_snapshot);
  EXPECT_EQ(m.flake_inputs_snapshot->nixpkgs, (FeedbackFlakeInputEntry{"abc123", 1714000000, "sha256-x"}));
  EXPECT_EQ(m.flake_inputs_snapshot->nix_darwin, std::nullopt);
  EXPECT_EQ(m.flake_inputs_snapshot->home_manager, std::nullopt);

  ASSERT_TRUE(m.app_logs_content);
  const std::string& logs = *m.app_logs_content;
  EXPECT_TRUE(logs.starts_with("line 152\nline 153\n")) << logs.substr(0, 40);
  EXPECT_TRUE(logs.ends_with("line 350\nslack [REDACTED]")) << logs.substr(logs.size() - 40);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 199);
  EXPECT_EQ(m.panic_details, std::nullopt);

  const std::string everything = wire::to_text(m);
  for (const auto& secret : {kGithubToken, kSlackToken, kAwsKey}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(f.logs.contains(
      "Redacted sensitive fields from feedback metadata: [\"changed_nix_files_diff\", \"build_error_output\", "
      "\"app_logs_content\", \"evolution_log_content\"]"));
  EXPECT_TRUE(f.logs.contains("Found most recent log: "));
}

TEST_F(MetadataTest, NothingAllowedGathersNothingAndStartsNoProgram) {
  plant_repository();
  plant_evolution();
  const FeedbackMetadata m = gather_metadata(f.app, {"bug", {}}, options);
  EXPECT_EQ(m, FeedbackMetadata{});
  EXPECT_FALSE(fs::exists(bin / "sw_vers.calls"));
}

TEST_F(MetadataTest, MissingSourcesLeaveTheirSectionsOut) {
  // Only README and flake.lock changed; no logs; a run record that is not JSON.
  repo.write("README.md", "a\n");
  repo.write("flake.lock", R"({"nodes":{"root":{}}})");
  repo.commit_all("base");
  repo.write("README.md", "b\n");
  repo.write("flake.lock", R"({"nodes":{"other":{}}})");
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(f.app, "evolveMetadata", "{not json"));
  ravlin::testing::write_script(bin.path(), "sw_vers", "exit 1");

  const FeedbackMetadata m = gather_metadata(f.app, {"idea", all_on()}, options);
  EXPECT_EQ(m.changed_nix_files_diff, std::nullopt);
  EXPECT_EQ(m.flake_inputs_snapshot, std::nullopt);
  EXPECT_EQ(m.app_logs_content, std::nullopt);
  EXPECT_EQ(m.evolution_log_content, std::nullopt);
  EXPECT_EQ(m.build_error_output, std::nullopt);
  ASSERT_TRUE(m.current_app_state_snapshot);
  EXPECT_TRUE((*m.current_app_state_snapshot)["evolution"].is_null());
  EXPECT_EQ(m.system_info->os_version, std::nullopt);
  EXPECT_TRUE(f.logs.contains("Failed to parse evolution metadata: "));
  EXPECT_TRUE(f.logs.contains("No darwin-rebuild logs found"));
  // The providers alone still make the model section.
  ASSERT_TRUE(m.ai_provider_model_info);
  EXPECT_EQ(m.ai_provider_model_info->total_tokens, std::nullopt);
}

TEST_F(MetadataTest, ARecordThatIsNotARunStillGivesItsNumbers) {
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(
      f.app, "evolveMetadata",
      R"({"totalTokens":4294967298,"iterations":-1,"buildAttempts":1.5,)"
      R"("toolCalls":[{"timestampMs":120},{"timestampMs":"9999"},{"other":1}],"thinking":[{"timestampMs":2500}]})"));
  FeedbackShareOptions share;
  share.evolution_log = true;
  share.ai_provider_model_info = true;
  const FeedbackMetadata m = gather_metadata(f.app, {"bug", share}, options);
  EXPECT_EQ(m.evolution_log_content, std::nullopt);
  EXPECT_FALSE(f.logs.contains("Failed to parse evolution metadata"));
  ASSERT_TRUE(m.ai_provider_model_info);
  EXPECT_EQ(m.ai_provider_model_info->total_tokens, 2u);  // the low 32 bits
  EXPECT_EQ(m.ai_provider_model_info->iterations, std::nullopt);
  EXPECT_EQ(m.ai_provider_model_info->build_attempts, std::nullopt);
  EXPECT_EQ(m.ai_provider_model_info->latency_ms, 2500);
}

// Without the scanner's rules nothing it would clean leaves: the sections
// are dropped. The scanner is built once per process, so the case runs in a
// process of its own.
TEST(MetadataWithoutScanner, SectionsItCleansAreLeftOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FeedbackFixture f;
        ravlin::testing::TempDir empty;
        // An application whose bundle has no rule file.
        auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(f.tmp.path())});
        app.manage(std::make_shared<platform::ResourceDirectory>(platform::ResourceDirectory{empty.path()}));
        if (!state::register_managed_state(app)) std::_Exit(2);
        if (!storage::legacy_kv::set_legacy_string(app, "evolveMetadata", failed_build_record())) {
          std::_Exit(3);
        }
        FeedbackShareOptions share;
        share.current_app_state = true;
        share.build_error_output = true;
        share.usage_stats = true;
        const FeedbackMetadata m = gather_metadata(app, {"bug", share});
        const bool ok = !m.current_app_state_snapshot && !m.build_error_output && m.usage_stats &&
                        f.logs.contains("Secret scanner unavailable; leaving out the feedback sections it cleans: ");
        app.shutdown();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ravlin::feedback
