// The procedures of the change road as the front end calls them: through the
// command "handle_rpc" of the real loopback bridge, with the events read
// from the bridge's event stream, on a flake in a real git repository that
// Debian's nix checks offline, a real history database and a fake model on
// loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/road_fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/darwin.hpp"
#include "orpc/frame.hpp"
#include "orpc/git.hpp"
#include "orpc/history.hpp"
#include "orpc/summarized_changes.hpp"
#include "platform/bridge.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/git_state.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "system/preflight_paths.hpp"
#include "testing/bridge_client.hpp"
#include "testing/run.hpp"
#include "utils/files.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::ask_call;
using commands::test::build_check_call;
using commands::test::done_call;
using commands::test::edit_call;
using commands::test::RoadFixture;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ModelReply;
using namespace std::chrono_literals;

// Combines the repository, database and model helpers of RoadFixture with a running bridge. SetUp
// nests just the four route groups under test, and the helpers below send one HTTP call each and
// reduce the reply to status and json, so that a test can compare a whole answer with success() or
// failure().
class RoadProcedures : public ::testing::Test, public RoadFixture {
 protected:
  void SetUp() override {
    Router router;
    router.nest("darwin", darwin::routes());
    router.nest("git", git::routes());
    router.nest("summarizedChanges", summarized_changes::routes());
    router.nest("history", history::routes());
    // The command handler is used long after SetUp returns, so the router is moved into shared
    // ownership instead of staying a local.
    auto shared = std::make_shared<const Router>(std::move(router));
    platform::BridgeOptions options;
    // The endpoint file goes into the temporary folder, so parallel runs do not share one.
    options.endpoint_file = h.tmp / "bridge.json";
    options.commands.emplace(std::string(kHandleRpcCommand), handle_rpc_command(shared, h.app.weak()));
    auto bridge = platform::Bridge::start(h.app, std::move(options));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses bridge_ while
    // it is null.
    ASSERT_TRUE(bridge) << bridge.error().full_message();
    bridge_ = *bridge;
  }

  // Callers get a fresh client each time, so calls made from several threads at once do not share
  // a connection.
  testing::BridgeClient client() const { return testing::BridgeClient(bridge_->port(), bridge_->token()); }

  // One call: {"status", "json"} of the reply.
  json call(const std::string& path, const json& input = nullptr) const {
    auto c = client();
    // The input travels under input.json and the answer comes back under body.json. A null reply
    // is returned as it is, because indexing a constant null value would throw and hide the failed
    // comparison.
    const json reply = c.rpc(json{{"path", path}, {"input", {{"json", input}}}}.dump());
    if (reply.is_null()) return reply;
    return json{{"status", reply["status"]}, {"json", reply["body"]["json"]}};
  }

  // Builds the complete error reply, so comparing with it also pins the code, the status and the
  // defined flag, not just the message.
  static json failure(const std::string& message) {
    return json{
        {"status", 500},
        {"json", {{"code", "INTERNAL_SERVER_ERROR"}, {"status", 500}, {"message", message}, {"defined", false}}}};
  }
  static json success(const json& value) { return json{{"status", 200}, {"json", value}}; }

  // Path and input are captured by copy because the caller's temporaries may be gone when the
  // thread reads them. Keep the returned future: its destructor waits for the call, so dropping it
  // would make the call synchronous.
  std::future<json> call_async(const std::string& path, const json& input) const {
    return std::async(std::launch::async, [this, path, input] { return call(path, input); });
  }

  // Looks for the event type as text in the payload, so it relies on JSON written without a space
  // after the colon. It answers false when 60 seconds pass without a match.
  bool wait_for_event(const std::string& type) const {
    return h.events->wait_until(
        [&](const auto& all) {
          for (const auto& e : all) {
            if (e.name == "darwin:evolve:event" &&
                e.payload.find("\"eventType\":\"" + type + "\"") != std::string::npos)
              return true;
          }
          return false;
        },
        60s);
  }

  std::shared_ptr<platform::Bridge> bridge_;
};

// Reads the bridge's event stream until an event named `last` came.
std::future<std::vector<std::string>> read_events(testing::BridgeClient& client, std::string last,
                                                  std::promise<void>& open) {
  // The client and the promise are captured by reference and must outlive the returned future.
  // Declare them before it: the future is then destroyed first, and its destructor waits for this
  // thread.
  return std::async(std::launch::async, [&client, last, &open] {
    std::vector<std::string> names;
    std::string buffer;
    bool opened = false;
    bool done = false;
    client.http().Get("/events", client.auth(), [&](const char* data, std::size_t size) {
      buffer.append(data, size);
      // The comment line ": connected" shows that the stream is open. The flag is needed because
      // the text can stay in the buffer over several chunks, and setting a promise twice throws.
      if (!opened && buffer.find(": connected") != std::string::npos) {
        opened = true;
        open.set_value();
      }
      // The search text is 8 characters long, so the name starts at at + 8. For "\nevent: abc\n"
      // found at 0, end is 11 and the name has 11 - 0 - 8 = 3 characters.
      for (std::size_t at; (at = buffer.find("\nevent: ")) != std::string::npos;) {
        const std::size_t end = buffer.find('\n', at + 8);
        // The chunk ended inside the name, so the text stays in the buffer until the next chunk
        // completes it.
        if (end == std::string::npos) break;
        names.push_back(buffer.substr(at + 8, end - at - 8));
        // The newline at end is kept, since it may be the one that starts the next match.
        buffer.erase(0, end);
        // Once set, done stays set, though names later in the same chunk are still collected.
        done = done || names.back() == last;
      }
      // Returning false ends the otherwise endless request, which lets the thread return its
      // names.
      return !done;
    });
    return names;
  });
}

TEST_F(RoadProcedures, EvolveCompletesWithItsEventsOnTheStream) {
  // The replies are used in order, one for each request of the run: edit the file, check the
  // build, report the end.
  FakeModelServer model({
      ModelReply::call({edit_call("settings.nix", "\"hello\"", "\"hello world\"")}),
      ModelReply::call({build_check_call()}),
      ModelReply::call({done_call("Changed the greeting.")}),
  });
  use_model(model);
  auto stream_client = client();
  std::promise<void> open;
  auto stream = read_events(stream_client, "change_map_changed", open);
  // The run must not start before the stream is open, or its first events could be missed and the
  // reader might wait for a name that already passed.
  ASSERT_EQ(open.get_future().wait_for(60s), std::future_status::ready);

  EXPECT_EQ(call("darwin.evolve", {{"description", "Say hello world"}}), success(nullptr));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello world\"; }\n");
  // The bounded wait comes before get(), which would block without limit if the last event never
  // came.
  ASSERT_EQ(stream.wait_for(60s), std::future_status::ready);
  const auto names = stream.get();
  // A lower bound, so that a run may send more progress events without failing the test.
  EXPECT_GE(std::count(names.begin(), names.end(), "darwin:evolve:event"), 5) << names.size();
  EXPECT_NE(std::find(names.begin(), names.end(), "evolve_state_changed"), names.end());
}

// Two answers race for one question: exactly one is delivered.
TEST_F(RoadProcedures, OfTwoAnswersExactlyOneIsDelivered) {
  FakeModelServer model({
      ModelReply::call({ask_call("Which colour?")}),
      ModelReply::say("Noted."),
  });
  use_model(model);
  auto run = call_async("darwin.evolve", {{"description", "Pick a colour"}});
  // An answer is accepted only while a question is pending, so both calls wait for the question
  // event.
  ASSERT_TRUE(wait_for_event("question"));
  auto first = call_async("darwin.evolveAnswer", {{"answer", "blue"}});
  auto second = call_async("darwin.evolveAnswer", {{"answer", "red"}});
  const std::vector<json> answers = {first.get(), second.get()};
  // Either thread may win, so the replies are counted instead of compared by position. The loser
  // gets an ordinary failure, because the first answer used up the question.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), success({{"ok", true}})), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), failure("No pending question to answer")), 1);
  // The delivered answer lets the run go on to the model's second reply and end normally.
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), success(nullptr));
}

// The cancel procedure reaches the run, and the run's procedure answers the
// cancel's error. (What a cancel undoes: tests/evolve/agent.)
TEST_F(RoadProcedures, CancelStopsARunningEvolve) {
  // The reply is held back until release(), so the run is certain to be in progress when the
  // cancel arrives.
  FakeModelServer model({ModelReply::say("too late").hold()});
  use_model(model);
  auto run = call_async("darwin.evolve", {{"description", "Change the greeting"}});
  ASSERT_TRUE(model.wait_for_requests(1));  // the run waits for the model's reply
  EXPECT_EQ(call("darwin.evolveCancel"), success({{"ok", true}, {"message", "Cancellation requested"}}));
  // The outcome is kept and asserted after the release. Asserting here would leave the test with
  // the reply still held, while the destructor of run waits for the call. Waiting before the
  // release also shows that the cancel does not need the model to answer.
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  model.release();
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.get(), failure("Evolution cancelled by user"));
}

// Without an apply log the repair request has no build output.
TEST_F(RoadProcedures, FixWithAiRunsTheRepairRequest) {
  FakeModelServer model({ModelReply::say("The attribute is misspelt.")});
  use_model(model);
  EXPECT_EQ(call("darwin.fixWithAi", {{"error", "error: attribute 'greting' missing"}}), success(nullptr));
  // The messages are searched in their dumped form, where a line break appears as a backslash and
  // an n; the expected text is therefore escaped twice.
  const std::string sent = model.requests().at(0)["messages"].dump();
  EXPECT_NE(sent.find("Failing output line:\\nerror: attribute 'greting' missing\\n"), std::string::npos);
  // A section without a value is left out together with its heading, not sent empty.
  EXPECT_EQ(sent.find("Error type:"), std::string::npos);
  EXPECT_EQ(sent.find("Build output"), std::string::npos);
}

// The preflights run on their own for the stored host.
TEST_F(RoadProcedures, PreflightChecks) {
  // Without a stored host both checks fail with a plain message. The loop below pins that this is
  // not logged as a command error.
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) { p.host_attr.reset(); }));
  logging::LogCapture logs;
  EXPECT_EQ(call("darwin.checkEtcClobber"), failure("No hostname configured"));
  EXPECT_EQ(call("darwin.checkAppManagement"), failure("No hostname configured"));
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.message.starts_with("command error ")) << line.message;

  const fs::path etc = h.tmp / "etc-root";
  fs::create_directories(etc);
  // The checks work on an empty folder in place of the real one, and the touch program is one that
  // does nothing and succeeds, so the results do not depend on the test machine.
  h.app.manage(std::make_shared<system::PreflightPaths>(system::PreflightPaths{.etc = etc, .touch = "/bin/true"}));
  // This configuration declares no files of its own under etc, so there is nothing that could
  // collide.
  const fs::path plain = sandbox.flake(
      "plain", {{"flake.nix", system::nix::test::darwin_flake("plain = { system = mkSystem \"p\"; "
                                                              "config.environment.etc = { }; };")}});
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, plain.string()));
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "plain"));
  const json etc_check = call("darwin.checkEtcClobber");
  ASSERT_EQ(etc_check["status"], 200) << etc_check;
  EXPECT_EQ(etc_check["json"]["ok"], true) << etc_check;
  const json apps = call("darwin.checkAppManagement");
  ASSERT_EQ(apps["status"], 200) << apps;
  EXPECT_EQ(apps["json"]["ok"], true) << apps;

  // A host the flake does not define: the evaluation's error, reported under the command's name.
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "no-such-host"));
  // A second capture holds the lines of the failing call apart from those of the calls above.
  logging::LogCapture failing;
  EXPECT_EQ(call("darwin.checkEtcClobber")["status"], 500);
  bool named = false;
  for (const auto& line : failing.lines()) {
    // The command is logged under its own name with underscores, not under the procedure's path.
    named = named || (line.message.starts_with("command error ") &&
                      line.message.find("darwin_check_etc_clobber") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

// An apply starts at once; its end arrives as an event; finalizing records
// the build.
TEST_F(RoadProcedures, ApplyStartsAndFinalizeRecordsTheBuild) {
  // The answer means that the apply was started, not that it succeeded, so the test waits for the
  // end event before it reads the status.
  EXPECT_EQ(call("darwin.applyStreamStart", {{"hostOverride", "my-mac"}}), success({{"ok", true}}));
  ASSERT_TRUE(h.events->wait_for("darwin:apply:end", 1, std::chrono::seconds(120)));
  EXPECT_EQ(call("darwin.rebuildStatus")["json"]["isRunning"], false);

  const fs::path generation = h.tmp / "store/new-darwin-system";
  fs::create_directories(generation);
  fs::create_directories(h.tmp / "profiles");
  // The profile is a link to the new generation, as on a real system. Finalizing follows it to
  // find the store path that was built.
  fs::create_symlink(generation, h.tmp / "profiles/system");
  h.app.manage(std::make_shared<state::build_state::SystemProfile>(
      state::build_state::SystemProfile{.path = h.tmp / "profiles/system"}));
  // The edit is left uncommitted before finalizing. The row is then looked up with the HEAD that
  // exists after the call.
  write("settings.nix", "{ greeting = \"built\"; }\n");
  EXPECT_EQ(call("darwin.finalizeApply"), success(nullptr));
  EXPECT_EQ(sql("SELECT count(*) FROM commits WHERE hash = '" + rev() + "';"), "1\n");
  // The recorded path has its links resolved, so the expectation is made canonical too; a
  // temporary folder reached through a link would otherwise differ.
  EXPECT_EQ(state::build_state::get(h.app)->ravlin_built_store_path, fs::canonical(generation).string());

  // A rollback records the store path it is given. That path need not exist here, and the profile
  // link still points to the other generation.
  EXPECT_EQ(call("darwin.finalizeRollback", {{"storePath", "/nix/store/abc-old"}, {"changesetId", nullptr}}),
            success(nullptr));
  EXPECT_EQ(state::build_state::get(h.app)->ravlin_built_store_path, "/nix/store/abc-old");
  EXPECT_EQ(call("darwin.activateStorePath", {{"storePath", "/nix/store/abc-old"}}), success({{"ok", true}}));
  // The recorder still holds the end event of the first apply, so the count has to be 2; waiting
  // for 1 would return at once.
  ASSERT_TRUE(h.events->wait_for("darwin:apply:end", 2, std::chrono::seconds(120)));
}

TEST_F(RoadProcedures, RollbackEraseDiscardsManualEdits) {
  write("settings.nix", "{ greeting = \"by hand\"; }\n");
  // Both fields are null because this test recorded no build to go back to. The file returns to
  // its committed text.
  EXPECT_EQ(call("darwin.rollbackErase"), success({{"rollbackStorePath", nullptr}, {"rollbackChangesetId", nullptr}}));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
}

TEST_F(RoadProcedures, EvolveInputIsChecked) {
  // An empty object is refused by the input check, and the message has to name the missing field.
  const json missing = call("darwin.evolve", json::object());
  EXPECT_EQ(missing["status"], 400);
  EXPECT_TRUE(missing["json"]["message"].get<std::string>().starts_with("Bad request: ")) << missing;
  EXPECT_NE(missing["json"]["message"].get<std::string>().find("description"), std::string::npos);
}

TEST_F(RoadProcedures, EvolveFromManualTwiceGivesTheSameId) {
  write("settings.nix", "{ greeting = \"by hand\"; }\n");
  const json first = call("darwin.evolveFromManual");
  ASSERT_EQ(first["status"], 200) << first;
  EXPECT_TRUE(first["json"]["evolutionId"].is_number_integer());
  // The whole reply is compared, so the id must be equal, and the single row below shows that the
  // second call reused the evolution instead of adding one.
  EXPECT_EQ(call("darwin.evolveFromManual"), first);
  EXPECT_EQ(sql("SELECT count(*) FROM evolutions;"), "1\n");
}

TEST_F(RoadProcedures, BuildCheckAnswersTheResult) {
  // The status says just that the check could run; its verdict is in passed.
  const json result = call("darwin.buildCheck");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["json"]["passed"], true);
}

TEST_F(RoadProcedures, CommitCreatesCommitTagRowAndBuildState) {
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  // The capture starts before the successful commit, so the two lines counted at the end also show
  // that this commit logged no error.
  logging::LogCapture logs;
  const json result = call("git.commit", {{"message", "Say hey"}});
  ASSERT_EQ(result["status"], 200) << result;
  const std::string hash = result["json"]["hash"];
  EXPECT_EQ(hash, rev());
  // The tag is named by the first eight characters of the hash and has to resolve to the full one.
  EXPECT_EQ(rev("ravlin-commit-" + hash.substr(0, 8)), hash);
  EXPECT_EQ(sql("SELECT hash, message FROM commits;"), hash + "|Say hey\n");
  EXPECT_EQ(state::build_state::get(h.app)->head_commit_hash, hash);

  // A clean tree: the command's error, logged under both names.
  EXPECT_EQ(call("git.commit", {{"message", "again"}}), failure("nothing to commit"));
  // The command fails first and logs first, then the procedure that called it, each under its own
  // name.
  std::vector<std::string> order;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("command error ") || line.message.starts_with("orpc error "))
      order.push_back(line.message);
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0].find("git_commit"), std::string::npos) << order[0];
  EXPECT_NE(order[1].find("git.commit"), std::string::npos) << order[1];
}

TEST_F(RoadProcedures, CommitFileAndDiscardFile) {
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  write("other.nix", "{ }\n");
  const json committed = call("git.commitFile", {{"filename", "settings.nix"}, {"message", "Only settings"}});
  ASSERT_EQ(committed["status"], 200) << committed;
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "settings.nix\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "?? other.nix\n");
  // For an untracked file there is no committed text to return to, so discarding deletes it.
  EXPECT_EQ(call("git.discardFile", {{"filename", "other.nix"}}), success({{"ok", true}}));
  EXPECT_FALSE(fs::exists(repo / "other.nix"));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// Paths from the front end stay inside the work tree, never pass through a
// symbolic link and never reach an ignored file.
TEST_F(RoadProcedures, OneFilePathsAreScoped) {
  testing::TempDir outside;
  outside.write("victim.txt", "keep me\n");
  write("sub/inner.nix", "{ }\n");
  // The link name is ignored as well, so the link made below does not show up as a change of its
  // own.
  write(".gitignore", "*.secret\nalias\n");
  commit("sub and ignore rules");
  fs::create_directory_symlink("sub", repo / "alias");
  // The edit comes after the commit, so a discard that went through alias would visibly undo it.
  write("sub/inner.nix", "{ edited = true; }\n");
  write("token.secret", "s3cr3t\n");
  // The same file outside the repository is named in two ways, by a relative path that climbs out
  // and by an absolute one.
  const std::string escape = fs::relative(outside.path() / "victim.txt", repo).string();
  const std::string absolute = (outside.path() / "victim.txt").string();
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {escape, "path `" + escape + "` is outside the repository work tree"},
      {absolute, "path `" + absolute + "` is outside the repository work tree"},
      {".git/config", "path `.git/config` is outside the repository work tree"},
      {"alias/inner.nix", "path `alias/inner.nix` is beyond the symbolic link `alias`"},
  };
  // Both procedures have to refuse a path with the same sentence, so they cannot drift apart in
  // what they accept.
  for (const auto& c : cases) {
    EXPECT_EQ(call("git.discardFile", {{"filename", c.path}}), failure(c.message)) << c.path;
    EXPECT_EQ(call("git.commitFile", {{"filename", c.path}, {"message", "x"}}), failure(c.message)) << c.path;
  }
  EXPECT_EQ(call("git.discardFile", {{"filename", "token.secret"}}),
            failure("cannot discard `token.secret`: it is ignored"));
  EXPECT_EQ(call("git.commitFile", {{"filename", "token.secret"}, {"message", "x"}}),
            failure("cannot commit `token.secret`: it is ignored"));
  // The refusals must come before any change: the outer file, the ignored file and the edit are as
  // they were, and HEAD lists neither token.secret nor alias.
  EXPECT_EQ(outside.read("victim.txt"), "keep me\n");
  EXPECT_EQ(read("token.secret"), "s3cr3t\n");
  EXPECT_EQ(read("sub/inner.nix"), "{ edited = true; }\n");
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}), ".gitignore\nflake.nix\nsettings.nix\nsub/inner.nix\n");
}

TEST_F(RoadProcedures, FileDiffContentsAndState) {
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  // The answer is keyed by file name; original is the committed text and modified is what the work
  // tree holds.
  EXPECT_EQ(call("git.fileDiffContents", {{"filenames", {"settings.nix"}}}),
            success({{"settings.nix",
                      {{"original", "{ greeting = \"hello\"; }\n"}, {"modified", "{ greeting = \"hey\"; }\n"}}}}));
  // Three procedures report the same single change, but git.state nests the list under gitStatus
  // while the other two answer it directly.
  const json state = call("git.state");
  EXPECT_EQ(state["json"]["gitStatus"]["files"].size(), 1u);
  EXPECT_EQ(call("git.status")["json"]["files"].size(), 1u);
  EXPECT_EQ(call("git.statusAndCache")["json"]["files"].size(), 1u);
}

TEST_F(RoadProcedures, RestoreFlowCommitsTheRestore) {
  const std::string first = rev();
  write("settings.nix", "{ greeting = \"second\"; }\n");
  const std::string second = commit("second");
  // Preparing writes the target's files into the work tree; the commit is made by finalizeRestore.
  EXPECT_EQ(call("darwin.prepareRestore", {{"targetHash", first}}), success(nullptr));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
  EXPECT_EQ(call("darwin.finalizeRestore", {{"targetHash", first}}), success(nullptr));
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit " + first.substr(0, 8) + "\n");
  // A restore moves history forward: the commit it undoes stays as the parent of the new one.
  EXPECT_EQ(rev("HEAD^"), second);
  EXPECT_EQ(sql("SELECT origin_hash FROM restore_commits;"), first + "\n");
  // Nothing differs now: finalizing again has nothing to commit. The caller
  // reads the step's sentence; the command error has the cause under it, and
  // the procedure's line does not repeat it.
  {
    // The inner scope limits the capture to this one call, so its two lines can be compared
    // exactly.
    logging::LogCapture logs;
    EXPECT_EQ(call("darwin.finalizeRestore", {{"targetHash", first}}), failure("Failed to commit restored files"));
    std::vector<std::string> order;
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("command error ") || line.message.starts_with("orpc error "))
        order.push_back(line.message);
    }
    EXPECT_EQ(
        order,
        (std::vector<std::string>{
            R"(command error command="finalize_restore" error="Failed to commit restored files: nothing to commit")",
            R"(orpc error command="darwin.finalizeRestore" error="Failed to commit restored files")"}));
  }
  // Aborting also removes files that git does not track yet.
  write("scratch.nix", "{ }\n");
  EXPECT_EQ(call("darwin.abortRestore"), success(nullptr));
  EXPECT_FALSE(fs::exists(repo / "scratch.nix"));
  EXPECT_EQ(call("darwin.rebuildStatus")["status"], 200);
}

// The history pages as the procedure asks for them: its limit and offset
// reach the page body.
TEST_F(RoadProcedures, HistoryPages) {
  // 509 more commits, written in one go by git fast-import.
  const auto stream = h.tmp / "commits.fi";
  {
    // The inner scope closes the file, so everything is written out before the shell below reads
    // it.
    std::ofstream out(stream);
    // The new commits continue from the current HEAD, which gives 1 + 509 = 510 in all, the total
    // expected below.
    out << "reset refs/heads/main\nfrom " << rev() << "\n\n";
    for (int i = 1; i <= 509; ++i) {
      const std::string data = std::to_string(i) + "\n";
      // Each commit is one second later than the one before, so the order of the pages is
      // definite.
      out << "commit refs/heads/main\ncommitter T <t@example.invalid> " << 2000000000 + i << " +0000\ndata 1\nx\n";
      // The length must match the data to the byte: for i = 10 the text is "10" and a newline, so
      // 3.
      out << "M 644 inline n.txt\ndata " << data.size() << "\n" << data << "\n";
    }
  }
  // The import moves the branch but not the index or the work tree; the hard reset brings them in
  // line.
  const auto imported = ravlin::testing::run_program(
      "/bin/sh", {"-c", "git fast-import --quiet < '" + stream.string() + "' && git reset -q --hard"},
      ravlin::testing::base_environment(h.home), repo);
  ASSERT_TRUE(imported.status.success()) << imported.stderr_text;

  struct Case {
    json input;
    std::size_t items;
    bool has_more;
  } cases[] = {
      {json::object(), 12, true},
      {{{"limit", nullptr}, {"offset", nullptr}}, 12, true},
      {{{"limit", 0}}, 1, true},
      {{{"limit", 1000}}, 500, true},
      {{{"limit", 12}, {"offset", 505}}, 5, false},
      {{{"limit", 12}, {"offset", 510}}, 0, false},
      {json::array({3, 1}), 3, true},
  };
  // A missing or null limit gives 12, 0 is raised to 1 and 1000 is cut to 500. From offset 505 of
  // 510 there are 5 items left and no more after them, and offset 510 gives an empty page, not an
  // error. An array is read by position, so [3, 1] is limit 3 and offset 1.
  for (const auto& c : cases) {
    const json page = call("history.get", c.input);
    ASSERT_EQ(page["status"], 200) << c.input << page;
    EXPECT_EQ(page["json"]["items"].size(), c.items) << c.input;
    EXPECT_EQ(page["json"]["total"], 510) << c.input;
    EXPECT_EQ(page["json"]["hasMore"], c.has_more) << c.input;
  }
  EXPECT_EQ(call("history.get", {{"limit", 2}, {"offset", 1}})["json"]["items"][0]["message"], "x");
  // Values that are negative or not whole are refused with 400, whereas a limit that is merely too
  // large is cut.
  for (const json& bad : {json{{"limit", -1}}, json{{"offset", 1.5}}}) {
    const json refused = call("history.get", bad);
    EXPECT_EQ(refused["status"], 400) << bad << refused;
  }
}

// A restore commit shows the commit it restored; the commits it undid are
// marked.
TEST_F(RoadProcedures, HistoryShowsRestoreRelations) {
  const std::string first = rev();
  write("settings.nix", "{ greeting = \"second\"; }\n");
  const std::string second = commit("second");
  ASSERT_EQ(call("darwin.prepareRestore", {{"targetHash", first}}), success(nullptr));
  ASSERT_EQ(call("darwin.finalizeRestore", {{"targetHash", first}}), success(nullptr));
  const json page = call("history.get", json::object());
  ASSERT_EQ(page["status"], 200) << page;
  const json& items = page["json"]["items"];
  // The newest commit comes first: the restore, then the commit it undid, then the first one.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["message"], "Restore commit " + first.substr(0, 8));
  EXPECT_EQ(items[0]["originHash"], first);
  // The restore was committed through a procedure, so it is not external; the oldest commit, made
  // directly with git by the fixture, is.
  EXPECT_EQ(items[0]["isExternal"], false);
  EXPECT_EQ(items[1]["hash"], second);
  EXPECT_EQ(items[1]["isUndone"], true);
  EXPECT_EQ(items[2]["isExternal"], true);
}

TEST_F(RoadProcedures, ChangeMapsAndCommitMessageWithoutChanges) {
  // Without changes the three lists are present and empty, so a reader need not test for missing
  // keys.
  const json empty = {{"groups", json::array()}, {"singles", json::array()}, {"unsummarizedHashes", json::array()}};
  EXPECT_EQ(call("summarizedChanges.getChangeMap"), success(empty));
  EXPECT_EQ(call("summarizedChanges.findChangeMap"), success(empty));
  EXPECT_EQ(call("summarizedChanges.generateCommitMessage"), failure("no generated commit message found"));
  // A number of 0 succeeds for a known commit. The hash below has the full 40 digits, so it passes
  // the input check and fails later, with 500 instead of 400.
  EXPECT_EQ(call("history.generateFrom", {{"commitHash", rev()}, {"number", 0}}), success(nullptr));
  EXPECT_EQ(call("history.generateFrom",
                 {{"commitHash", "0123456789abcdef0123456789abcdef01234567"}, {"number", 1}})["status"],
            500);
}

// Keys in their registration order, and which entries describe their
// input and output.
TEST(RoadRoutes, KeysAndDescriptions) {
  // A group's own router has keys without a prefix; "darwin." is added when it is nested into
  // another router.
  const Router d = darwin::routes();
  EXPECT_EQ(d.keys(),
            (std::vector<std::string>{
                "evolve",           "fixWithAi",        "evolveCancel",      "evolveAnswer",       "buildCheck",
                "evolveFromManual", "applyStreamStart", "checkEtcClobber",   "checkAppManagement", "activateStorePath",
                "finalizeApply",    "finalizeRollback", "rollbackErase",     "prepareRestore",     "abortRestore",
                "finalizeRestore",  "rebuildStatus",    "helperStatus",      "helperRegister",     "helperUnregister",
                "syncAgentStatus",  "syncAgentInstall", "syncAgentUninstall"}));
  // The flags say whether an entry carries a description, not whether the procedure takes or
  // returns a value. The table covers the keys up to rebuildStatus; the helper and syncAgent
  // entries are checked by name alone.
  struct Described {
    std::string key;
    bool input, output;
  } described[] = {
      {"evolve", true, false},           {"fixWithAi", true, false},
      {"checkEtcClobber", false, true},  {"checkAppManagement", false, true},
      {"applyStreamStart", true, false}, {"activateStorePath", true, false},
      {"finalizeApply", false, false},   {"finalizeRollback", true, false},
      {"rollbackErase", false, true},    {"evolveCancel", false, true},
      {"evolveAnswer", true, false},     {"buildCheck", false, true},
      {"evolveFromManual", false, true}, {"prepareRestore", true, false},
      {"abortRestore", false, false},    {"finalizeRestore", true, false},
      {"rebuildStatus", false, true},
  };
  for (const auto& e : described) {
    const Procedure* p = d.find(e.key);
    // This has to end the test, since p is dereferenced in the next lines.
    ASSERT_NE(p, nullptr) << e.key;
    EXPECT_EQ(p->input.has_value(), e.input) << e.key;
    EXPECT_EQ(p->output.has_value(), e.output) << e.key;
  }
  EXPECT_EQ(git::routes().keys(), (std::vector<std::string>{"commit", "commitFile", "discardFile", "fileDiffContents",
                                                            "state", "status", "statusAndCache", "pullFromUpstream"}));
  EXPECT_EQ(summarized_changes::routes().keys(),
            (std::vector<std::string>{"getChangeMap", "findChangeMap", "summarizeCurrent", "generateCommitMessage"}));
  EXPECT_EQ(history::routes().keys(), (std::vector<std::string>{"get", "generateFrom"}));
}

// The repository tracks a branch of a real local upstream.
class PullFromUpstream : public RoadProcedures {
 protected:
  // Adds three more repositories' worth of setup around the fixture's one: a bare upstream, and a
  // second clone that plays another machine. The base SetUp runs first because it provides the
  // bridge.
  void SetUp() override {
    RoadProcedures::SetUp();
    upstream_ = h.tmp / "upstream.git";
    // The upstream is bare because git by default refuses a push to the branch that is checked
    // out.
    system::nix::test::git(h.tmp.path(), {"clone", "-q", "--bare", repo.string(), upstream_.string()});
    git({"remote", "add", "origin", upstream_.string()});
    // The fetch creates origin/main, without which the tracking branch below cannot be set.
    git({"fetch", "-q", "origin"});
    git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
    other_ = h.tmp / "other";
    system::nix::test::git(h.tmp.path(), {"clone", "-q", upstream_.string(), other_.string()});
  }

  // A commit pushed to the upstream from another clone.
  std::string push_upstream(const std::string& text) {
    // The push is made from the other clone, so the tested repository does not know the new commit
    // until the procedure fetches it.
    must_succeed(utils::write_file_atomic(other_ / "settings.nix", text));
    system::nix::test::git(other_, {"-c", "user.name=test", "-c", "user.email=test@example.invalid", "commit", "-q",
                                    "-am", "upstream change"});
    system::nix::test::git(other_, {"push", "-q", "origin", "main"});
    // The output of git ends with a newline, which is removed so that the id compares equal to
    // rev().
    std::string id = system::nix::test::git(other_, {"rev-parse", "HEAD"});
    id.pop_back();
    return id;
  }

  // A fatal assertion returns without a value and so cannot stand in push_upstream, which returns
  // a string. A failure in this helper is recorded but does not stop its caller.
  static void must_succeed(const Result<void>& r) { ASSERT_TRUE(r) << r.error().full_message(); }

  fs::path upstream_, other_;
};

TEST_F(PullFromUpstream, FastForwardsAndMarksARebuild) {
  const std::string pushed = push_upstream("{ greeting = \"from upstream\"; }\n");
  // The flag is set by hand so that the pull can be seen to clear it.
  state::git_state::set_upstream_update_available(h.app, true);
  EXPECT_EQ(call("git.pullFromUpstream"), success({{"ok", true}}));
  // HEAD is the pushed commit itself, so no merge commit was made.
  EXPECT_EQ(rev(), pushed);
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"from upstream\"; }\n");
  const auto state = state::git_state::get(h.app);
  EXPECT_FALSE(state.upstream_update_available);
  EXPECT_TRUE(state.rebuild_needed);
  ASSERT_TRUE(state.git_status);
  // The stored status was refreshed after the move, so readers of the state do not see the old
  // HEAD.
  EXPECT_EQ(state.git_status->head_commit_hash, pushed);
  // Up to date now.
  EXPECT_EQ(call("git.pullFromUpstream"), success({{"ok", true}}));
}

TEST_F(PullFromUpstream, AheadFailsWithTheReason) {
  write("settings.nix", "{ greeting = \"local\"; }\n");
  const std::string local = commit("local");
  // Set before a pull that is going to fail, to show that the flag is cleared on this path as
  // well.
  state::git_state::set_upstream_update_available(h.app, true);
  logging::LogCapture logs;
  EXPECT_EQ(call("git.pullFromUpstream"),
            failure("Local branch main is ahead of origin/main. Skipping automatic update."));
  // The local commit is still HEAD: the refusal left the branch alone.
  EXPECT_EQ(rev(), local);
  EXPECT_FALSE(state::git_state::get(h.app).upstream_update_available);
  // The reason goes to the caller in the reply and must not be logged as a command error.
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.message.starts_with("command error ")) << line.message;
}

}  // namespace
}  // namespace ravlin::orpc
