// The apply and activation commands on a real flake repository with a real
// history database: choosing the host, starting and refusing runs, and
// finalizing an apply or a re-activation.

#include "commands/apply.hpp"

#include <gtest/gtest.h>

#include "commands/road_fixture.hpp"
#include "logging/capture.hpp"
#include "rebuild/darwin/apply.hpp"
#include "shared_types/evolve.hpp"
#include "state/build_state.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/onboarding.hpp"
#include "state/rebuild_status.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "system/nix/fixture.hpp"

namespace ravlin::commands::apply {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RoadFixture;

// Adds the two steps the tests below share: waiting for a background run to end, and searching a
// captured log.
class ApplyCommands : public ::testing::Test, public RoadFixture {
 protected:
  // Waits for the run a command started to end.
  json wait_for_end(std::size_t count = 1) {
    // The event recorder keeps the end events of earlier runs, so `count` is the total since the
    // harness was made, not the number still to come. A test that starts a second run has to pass
    // 2; with 1 the wait would be satisfied at once by the first run's event.
    EXPECT_TRUE(h.events->wait_for(rebuild::darwin::kApplyEndEvent, count, std::chrono::seconds(120)));
    // Waits for the background tasks as well, so that a test reads the state after the run's task
    // is done and not while it is still finishing.
    h.app.tasks().wait_idle();
    return json::parse(h.events->payloads(rebuild::darwin::kApplyEndEvent).back());
  }
  static bool logged(const logging::LogCapture& logs, std::string_view part) { return logs.contains(part); }
};

// The override names a host the flake does not list. It is not checked against the list
// beforehand: the command answers ok, and the failure arrives later in the end event.
TEST_F(ApplyCommands, AnOverrideDecidesButTheHostsAreStillListedAndLogged) {
  logging::LogCapture logs;
  EXPECT_EQ(ok(h.call("darwin_apply_stream_start", R"({"hostOverride":"other-mac"})")), json({{"ok", true}}));
  // Running before the command answered.
  EXPECT_TRUE(state::rebuild_status::get(h.app).is_running || !h.events->payloads("darwin:apply:end").empty());
  // All three sources are logged although the override alone decides. The log therefore shows
  // which host would have been used without it.
  EXPECT_TRUE(
      logged(logs, "[apply] config_dir=" + repo.string() +
                       ", host_override=Some(\"other-mac\"), stored=Some(\"my-mac\"), discovered=Some([\"my-mac\"])"));
  EXPECT_TRUE(logged(logs, "[darwin] apply_stream: config_dir=" + repo.string() + ", host_attr=other-mac"));
  const auto end = wait_for_end();
  EXPECT_EQ(end.at("ok"), false);
  EXPECT_FALSE(state::rebuild_status::get(h.app).is_running);
}

// Covers the two steps below an override. A stored host is used even when the flake does not list
// it, and with nothing stored a list of exactly one host gives the answer.
TEST_F(ApplyCommands, TheStoredHostWinsOverTheListAndTheOnlyListedHostIsTheLastChoice) {
  // The flake lists only "my-mac", so the host in the log line tells which source was used.
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "stored-mac"));
  {
    logging::LogCapture logs;
    ok(h.call("darwin_apply_stream_start"));
    EXPECT_TRUE(logged(logs, "host_attr=stored-mac"));
    // Ends the first run before the second is started, so the two cannot overlap and the log
    // capture outlives the run it watches.
    wait_for_end(1);
  }
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, ""));  // trimmed to nothing: unset
  {
    logging::LogCapture logs;
    ok(h.call("darwin_apply_stream_start"));
    EXPECT_TRUE(logged(logs, "host_attr=my-mac"));
    // The first run's end event is still recorded, so the second run is over only at a count of
    // two.
    wait_for_end(2);
  }
}

// With two listed hosts and none stored there is no single candidate, and the command refuses
// instead of picking one.
TEST_F(ApplyCommands, WithoutAnyHostTheCommandFailsAndNothingStarts) {
  write("flake.nix", system::nix::test::darwin_flake(R"("a" = mkSystem "a"; "b" = mkSystem "b";)"));
  commit("two hosts");
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, ""));  // unset
  logging::LogCapture logs;
  EXPECT_EQ(err(h.call("darwin_apply_stream_start")), kNoHost);
  // This refusal is an expected answer: it is logged as a failed command, but not counted as a
  // command error.
  EXPECT_EQ(test::command_errors(logs), 0u);
  EXPECT_TRUE(logs.contains(fmt::format("command darwin_apply_stream_start failed: {}", kNoHost)));
  EXPECT_FALSE(state::rebuild_status::get(h.app).is_running);
  // No status event means that the refusal came before a run was recorded as started.
  EXPECT_TRUE(h.events->payloads("rebuild_status_changed").empty());
  // A flake whose hosts cannot be listed ends in the same refusal as one with too many hosts.
  write("flake.nix", "{ broken");
  commit("broken flake");
  EXPECT_EQ(err(h.call("darwin_apply_stream_start")), kNoHost);
}

// Preferences that cannot be read leave the stored host unknown: the apply
// is refused instead of building the one host the flake happens to list, in
// words for the user, with the cause in the log. A host override needs no
// stored host, so it still starts.
TEST(ApplyWithoutPreferences, IsRefusedRatherThanBuildingTheListedHostUnlessAHostIsGiven) {
  // The argument `false` leaves the preferences unmanaged, which is what makes reading the stored
  // host fail.
  test::CommandHarness h(false);
  system::nix::test::NixSandbox sandbox;
  const auto repo = sandbox.flake("config",
                                  {{"flake.nix", system::nix::test::darwin_flake(R"("my-mac" = mkSystem "my-mac";)")}});
  // The preferences cannot supply the configuration directory here, so it is put into the legacy
  // store, from where the command still finds it.
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(h.app, "configDir", repo.string()));
  {
    logging::LogCapture logs;
    // The answer holds the sentence for the user only; the technical cause must appear in the log
    // alone.
    EXPECT_EQ(h.call("darwin_apply_stream_start"), Answer(std::unexpected(std::string(kPreferencesUnreadable))));
    // Logged once, as the command error, with its cause.
    EXPECT_EQ(test::command_errors(logs), 1u);
    EXPECT_TRUE(logs.contains(fmt::format(R"(command error command="darwin_apply_stream_start" error="{}: )"
                                          R"(GlobalPreferences observable is not managed")",
                                          kPreferencesUnreadable)));
    // Counts the lines that hold the sentence, because `contains` could not tell one report from
    // two.
    std::size_t mentions = 0;
    for (const auto& line : logs.lines()) mentions += line.message.find(kPreferencesUnreadable) != std::string::npos;
    EXPECT_EQ(mentions, 1u);
    // Lets any background work finish first; otherwise the checks for a missing end event could
    // pass merely because they ran too early.
    h.app.tasks().wait_idle();
    EXPECT_TRUE(h.events->payloads(rebuild::darwin::kApplyEndEvent).empty());
    EXPECT_FALSE(logs.contains("[darwin] apply_stream: "));
  }
  logging::LogCapture logs;
  EXPECT_EQ(h.call("darwin_apply_stream_start", R"({"hostOverride":"my-mac"})"), Answer(R"({"ok":true})"));
  EXPECT_TRUE(logs.contains("[darwin] apply_stream: config_dir=" + repo.string() + ", host_attr=my-mac"));
  // The sandbox is declared after the harness and so is destroyed before it. The run has to be
  // over by then, as it works on the sandbox's flake.
  EXPECT_TRUE(h.events->wait_for(rebuild::darwin::kApplyEndEvent, 1, std::chrono::seconds(120)));
  h.app.tasks().wait_idle();
  EXPECT_FALSE(logs.contains(std::string(kPreferencesUnreadable)));
}

TEST_F(ApplyCommands, ReactivationStartsAtOnceAndReportsThroughTheEndEvent) {
  // A call without its required argument is refused with an error that names the argument, and no
  // run is recorded.
  EXPECT_NE(err(h.call("darwin_activate_store_path")).find("storePath"), std::string::npos);
  EXPECT_TRUE(h.events->payloads("rebuild_status_changed").empty());
  EXPECT_EQ(ok(h.call("darwin_activate_store_path", R"({"storePath":"/nix/store/abc-darwin-system"})")),
            json({{"ok", true}}));
  // No administrator prompt exists here, so the activation cannot start.
  const auto end = wait_for_end();
  // The process was never started, so there is no real exit code and -1 takes its place.
  EXPECT_EQ(end.at("code"), -1);
  EXPECT_EQ(end.at("error_type"), "generic_error");
  EXPECT_TRUE(end.at("error").get<std::string>().starts_with("Activation failed: Failed to run osascript: "));
  // The status query has to agree with the end event, for a window that missed the event.
  // `systemUntouched` is true because the activation did not begin.
  const auto status = ok(h.call("get_rebuild_status"));
  EXPECT_EQ(status.at("isRunning"), false);
  EXPECT_EQ(status.at("success"), false);
  EXPECT_EQ(status.at("exitCode"), -1);
  EXPECT_EQ(status.at("systemUntouched"), true);
}

// The build that was active before the apply becomes the session's rollback point, and the
// generation behind the system profile becomes the active build.
TEST_F(ApplyCommands, FinalizeApplyRecordsTheBuildAndKeepsTheRollbackPoint) {
  const fs::path generation = h.tmp / "store/new-darwin-system";
  fs::create_directories(generation);
  fs::create_directories(h.tmp / "profiles");
  fs::create_symlink(generation, h.tmp / "profiles/system");
  // Points the profile lookup at the temporary link, so the result does not depend on the machine
  // running the test.
  h.app.manage(std::make_shared<state::build_state::SystemProfile>(
      state::build_state::SystemProfile{.path = h.tmp / "profiles/system"}));
  // Store path and changeset 5 are the values expected as the rollback point further down.
  // Finalizing has to read them before it overwrites the active build.
  ASSERT_TRUE(state::build_state::set_active_build(h.app, "/nix/store/old-darwin-system", 5, rev()));
  // Sets the flag first, so that finding it false afterwards proves that finalizing cleared it.
  ASSERT_TRUE(state::git_state::set_rebuild_needed_from_check(
      h.app, state::git_state::rebuild_needed_check_revision(h.app), true));

  write("settings.nix", "{ greeting = \"built\"; }\n");  // the build covered an uncommitted change
  EXPECT_EQ(h.call("finalize_apply"), "null");
  auto session = state::evolve_state::get_session(h.app);
  EXPECT_EQ(session.rollback_store_path, "/nix/store/old-darwin-system");
  EXPECT_EQ(session.rollback_changeset_id, 5);
  const auto built = state::build_state::get(h.app);
  ASSERT_TRUE(built);
  // The link is resolved before it is recorded: the profile link can move to another generation
  // later, while the resolved path keeps naming this one.
  EXPECT_EQ(built->ravlin_built_store_path, fs::canonical(generation).string());
  EXPECT_EQ(built->current_nix_store_path, fs::canonical(generation).string());
  EXPECT_FALSE(state::git_state::get(h.app).rebuild_needed);
  EXPECT_EQ(state::git_state::get(h.app).git_status->head_commit_hash, rev());
  // A time that was never written counts as 0 here, so a missing value fails the check too.
  EXPECT_GT(state::onboarding::try_read(h.app)->last_build_at.value_or(0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM commits WHERE hash = '" + rev() + "';"), "1\n");

  // After an evolution the session's own rollback point stays.
  shared_types::EvolveSession evolved;
  evolved.evolution_id = 3;
  evolved.rollback_store_path = "/nix/store/before-evolution";
  state::evolve_state::write_session(h.app, evolved);
  EXPECT_EQ(h.call("finalize_apply"), "null");
  session = state::evolve_state::get_session(h.app);
  EXPECT_EQ(session.rollback_store_path, "/nix/store/before-evolution");
  // The rollback point is kept as a pair. The session had no changeset id, and none is filled in
  // from the active build.
  EXPECT_EQ(session.rollback_changeset_id, std::nullopt);
}

// The store path and changeset come from the caller, while the commit hash is read from the
// repository.
TEST_F(ApplyCommands, FinalizeRollbackRestoresTheBuildStateItIsGiven) {
  EXPECT_EQ(h.call("finalize_rollback", R"({"storePath":"/nix/store/prev-darwin-system","changesetId":7})"), "null");
  auto built = state::build_state::get(h.app);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->ravlin_built_store_path, "/nix/store/prev-darwin-system");
  EXPECT_EQ(built->current_nix_store_path, "/nix/store/prev-darwin-system");
  EXPECT_EQ(built->changeset_id, 7);
  EXPECT_EQ(built->head_commit_hash, rev());
  // Without arguments the build state is cleared; the values of the first call must not linger.
  EXPECT_EQ(h.call("finalize_rollback"), "null");
  built = state::build_state::get(h.app);
  EXPECT_EQ(built->ravlin_built_store_path, std::nullopt);
  EXPECT_EQ(built->current_nix_store_path, std::nullopt);
  EXPECT_EQ(built->changeset_id, std::nullopt);
}

}  // namespace
}  // namespace ravlin::commands::apply
