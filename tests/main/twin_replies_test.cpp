// Every shell command that has a twin procedure answers, for the same input,
// the bytes its twin answers: both called as the front end calls them,
// through the real loopback bridge with the desktop application's command
// table and router, on a flake in a real git repository that Debian's nix
// checks offline, a real history database, fake models, fake web, sync,
// feedback and release servers on loopback, and fake `brew`, `defaults` and
// `opencode` programs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "commands/index.hpp"
#include "commands/road_fixture.hpp"
#include "feedback/feedback_fixture.hpp"
#include "main/desktop.hpp"
#include "orpc/frame.hpp"
#include "peek/peek.hpp"
#include "platform/bridge.hpp"
#include "platform/event_loop.hpp"
#include "platform/updater/release_fixture.hpp"
#include "platform/updater/updater.hpp"
#include "platform/windows.hpp"
#include "rebuild/darwin/activation.hpp"
#include "rebuild/darwin/apply.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "sync/fake_servers.hpp"
#include "testing/bridge_client.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"
#include "wire/json.hpp"

namespace ravlin::desktop {
namespace {

namespace fs = std::filesystem;
using commands::test::RoadFixture;
using nlohmann::json;

// One pair's input: the command's argument object and, where the twin's
// input differs in form, the procedure's `json` (a procedure without input
// gets null, one with a record input the argument object itself). Every
// pair is given what it needs to answer a value: a pair cannot pass only
// because both sides broke alike.
struct Pair {
  std::string args = "{}";
  std::optional<std::string> input;
  // The procedure's output made from the command's, where the twin wraps it.
  std::string (*wrapped)(const std::string& command_answer) = nullptr;
  // Brings the application where the pair is to be compared, before the
  // command; back there for the procedure, between the two; and on, after
  // the procedure.
  std::function<void()> first;
  std::function<void()> between;
  std::function<void()> then;
  // A key whose number is a clock reading, which may move on between the
  // two calls; its number is left out of the comparison.
  std::string_view clock_key;
  // A key whose text names what each call made (a commit of its own); its
  // text is left out of the comparison.
  std::string_view made_key;

  Pair&& with_input(std::string text) && {
    input = std::move(text);
    return std::move(*this);
  }
  Pair&& wrapping(std::string (*wrap)(const std::string&)) && {
    wrapped = wrap;
    return std::move(*this);
  }
  Pair&& prepared_by(std::function<void()> step) && {
    first = std::move(step);
    return std::move(*this);
  }
  Pair&& prepared_again_by(std::function<void()> step) && {
    between = std::move(step);
    return std::move(*this);
  }
  Pair&& followed_by(std::function<void()> step) && {
    then = std::move(step);
    return std::move(*this);
  }
  Pair&& reading_the_clock_in(std::string_view key) && {
    clock_key = key;
    return std::move(*this);
  }
  Pair&& naming_what_it_made_in(std::string_view key) && {
    made_key = key;
    return std::move(*this);
  }
};

Pair answers(std::string args = "{}") {
  Pair p;
  p.args = std::move(args);
  return p;
}

// A Mac whose defaults domains hold nothing (every setting at its factory value).
constexpr std::string_view kDefaults = R"([ "$1" = export ] && [ "$3" = - ] || exit 64
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict/></plist>\n'
)";

// Homebrew with git and wget installed on request, firefox as a cask, and
// redis running as a service of the user.
constexpr std::string_view kBrew = R"(case "$*" in
  --version) echo "Homebrew 4.3.0" ;;
  "list --installed-on-request --formula") printf 'git\nwget\n' ;;
  "list --cask") printf 'firefox\n' ;;
  tap) printf 'homebrew/core\n' ;;
  "services list")
    printf 'Name   Status  User  File\n'
    printf 'redis  started alice ~/Library/LaunchAgents/homebrew.mxcl.redis.plist\n' ;;
  *) exit 64 ;;
esac
)";

constexpr std::string_view kRedisPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>homebrew.mxcl.redis</string>
	<key>ProgramArguments</key>
	<array>
		<string>/opt/homebrew/opt/redis/bin/redis-server</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)";

// The greeting flake, with the host's configuration values as the scans
// read them and the module list that adopting writes into.
constexpr std::string_view kFlake = R"({
  outputs = { self }:
    let
      settings = import ./settings.nix;
      modules = [
        ./settings.nix
      ];
      mkSystem = name: derivation {
        name = "darwin-system-${name}";
        system = "x86_64-linux";
        builder = "/bin/sh";
        args = [ "-c" "echo ${settings.greeting} > $out" ];
      };
    in
    {
      darwinConfigurations."my-mac" = {
        system = mkSystem "mac";
        config = {
          homebrew = { brews = [ { name = "git"; } ]; casks = [ ]; taps = [ ]; };
          launchd = { user.agents = { }; agents = { }; daemons = { }; };
          system.primaryUser = "alice";
        };
      };
    };
}
)";

std::string ollama_reply(std::string_view content) {
  return wire::dump(wire::Value{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

class TwinReplies : public ::testing::Test, public RoadFixture {
 protected:
  void SetUp() override {
    // The agent's model.
    use_model(model_);
    h.env.set("VITE_SERVER_URL", web_.url());
    web_.password = sync_.expected_password;
    // `open` (System Settings, relaunch) is a program that does nothing.
    const fs::path bin = h.tmp / "bin";
    fs::create_directories(bin);
    {
      std::ofstream open(bin / "open");
      open << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(bin / "open", fs::perms::owner_all);
    h.env.set("PATH", bin.string() + ":/usr/bin:/bin");
    testing::write_script(bin, "defaults", std::string(kDefaults));
    testing::write_script(bin, "brew", std::string(kBrew));
    testing::write_file(sandbox.home() / "Library/LaunchAgents/homebrew.mxcl.redis.plist", std::string(kRedisPlist));
    write("flake.nix", std::string(kFlake));
    commit("The host's configuration values");
    // Summaries by a fake local model.
    h.env.unset_all({"SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE", "SUBMITTED_FEEDBACK_DSN"});
    ASSERT_TRUE(state::ui_prefs::set_summary_provider(h.app, "ollama"));
    ASSERT_TRUE(state::ui_prefs::set_summary_model(h.app, "granite-local"));
    ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(h.app, summaries_.url("")));
    // The updater, offering 0.34.0 on its channel and 0.20.0 to pin.
    testing::write_file(installed_ / "Contents/MacOS/ravlin", "running 0.33.1");
    const std::string archive = release_.pack({{"Contents/MacOS/ravlin", "release 0.34.0"}});
    release_.serve("/0.34.0/ravlin.app.tar.gz", archive);
    release_.serve("/latest.json", release_.manifest("0.34.0", "/0.34.0/ravlin.app.tar.gz",
                                                     testing::ReleaseServer::base64(release_.sign(archive))));
    const std::string pinned = release_.pack({{"Contents/MacOS/ravlin", "release 0.20.0"}});
    release_.serve("/0.20.0/ravlin.app.tar.gz", pinned);
    release_.serve("/0.20.0/ravlin.app.tar.gz.sig", testing::ReleaseServer::base64(release_.sign(pinned)));
    ASSERT_TRUE(platform::updater::UpdaterFacility::register_with(h.app, release_.config(installed_)));
    // The language server is the tests' fake nixd, where the agents' search
    // path finds it.
    fs::create_directories(sandbox.home() / ".local/bin");
    fs::create_symlink(fs::path(RAVLIN_BINARY_DIR) / "tests/editor/fake_nixd", sandbox.home() / ".local/bin/nixd");
    // So is the command-line agent opencode, with two models.
    testing::write_script(sandbox.home() / ".local/bin", "opencode",
                          "[ \"$1\" = models ] || exit 64\nprintf 'openai/gpt-b\\nanthropic/claude-a\\n'\n");
    // The administrator prompt of an activation waits until the test lets
    // it go (or a minute passed), then fails.
    ASSERT_EQ(::mkfifo((h.tmp / "release").c_str(), 0600), 0);
    // Held open by the test, so that what it writes waits in the pipe for a
    // prompt that has not opened it yet.
    release_fd_ = ::open((h.tmp / "release").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(release_fd_, 0);
    {
      std::ofstream prompt(bin / "osascript");
      prompt << "#!/bin/bash\nexec 3<> " << (h.tmp / "release").string() << "\nread -r -t 60 -u 3 line\nexit 1\n";
    }
    fs::permissions(bin / "osascript", fs::perms::owner_all);
    rebuild::darwin::ActivationHost activation = rebuild::darwin::ActivationHost::of(h.app);
    activation.osascript = bin / "osascript";
    h.app.manage(std::make_shared<rebuild::darwin::ActivationHost>(std::move(activation)));
    platform::set_monitors(h.app, {{"m", 0, 0, 2880, 1800, 2}});
    ASSERT_TRUE(peek::create_preview_indicator_window(h.app));
    ASSERT_TRUE(peek::create_evolve_mascot_window(h.app));

    loop_thread_ = std::jthread([this] { loop_.run(h.app, [](auto&, auto&, auto&) {}); });
    platform::BridgeOptions options;
    options.endpoint_file = h.tmp / "bridge.json";
    options.commands = command_table(h.app, loop_, std::make_shared<const orpc::Router>(build_router()));
    auto bridge = platform::Bridge::start(h.app, std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().full_message();
    bridge_ = *bridge;
    client_.emplace(bridge_->port(), bridge_->token());
  }

  // Starts a run whose model asks a question, on a connection of its own,
  // and waits until the application has asked `asked` questions.
  std::future<testing::BridgeAnswer> start_asking_run(std::size_t asked) {
    auto run = std::async(std::launch::async, [port = bridge_->port(), token = bridge_->token()] {
      testing::BridgeClient other(port, token);
      return other.invoke("darwin_evolve", R"({"description":"Pick a colour"})");
    });
    EXPECT_TRUE(h.events->wait_until(
        [&](const auto& all) {
          std::size_t n = 0;
          for (const auto& e : all) {
            n += e.name == "darwin:evolve:event" && e.payload.find(R"("eventType":"question")") != std::string::npos;
          }
          return n >= asked;
        },
        std::chrono::seconds(60)));
    return run;
  }

  // Lets the held administrator prompt end.
  void release_activation() const {
    if (release_fd_ >= 0) {
      ASSERT_EQ(::write(release_fd_, "go\n", 3), 3);
    }
  }

  void TearDown() override {
    release_activation();
    client_.reset();
    if (bridge_) bridge_->stop();
    loop_.exit(0);
    loop_thread_ = {};
    h.app.shutdown();
    if (release_fd_ >= 0) ::close(release_fd_);
  }

  int release_fd_ = -1;
  testing::FakeModelServer model_{{testing::ModelReply::say("Nothing to change.")}};
  // A model that asks before it answers, for two runs.
  testing::FakeModelServer asking_{{
      testing::ModelReply::call({commands::test::ask_call("Which colour?")}),
      testing::ModelReply::say("Blue it is."),
      testing::ModelReply::call({commands::test::ask_call("Which colour?")}),
      testing::ModelReply::say("Blue it is."),
  }};
  testing::ScriptedServer summaries_{"/api/chat",
                                     {{200, ollama_reply(R"([{"summary":"feat: say hello","files":[]}])")}}};
  feedback::testing::FakeFeedbackServer feedback_;
  testing::ReleaseServer release_;
  fs::path installed_ = h.tmp / "Applications/ravlin.app";
  sync::testing::FakeSyncServer sync_;
  sync::testing::FakeWebServer web_;
  platform::EventLoop loop_;
  std::jthread loop_thread_;
  std::shared_ptr<platform::Bridge> bridge_;
  std::optional<testing::BridgeClient> client_;
};

std::string as_json(const std::string& text) { return json(text).dump(); }

// The text with the number after "<key>": replaced by 0.
std::string without_clock(std::string text, std::string_view key) {
  if (key.empty()) return text;
  const std::string marker = "\"" + std::string(key) + "\":";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    std::size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(digits, end - digits, "0");
  }
  return text;
}

// The text with the string after "<key>": emptied.
std::string without_made(std::string text, std::string_view key) {
  if (key.empty()) return text;
  const std::string marker = "\"" + std::string(key) + "\":\"";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::size_t end = text.find('"', start);
    if (end != std::string::npos) text.erase(start, end - start);
  }
  return text;
}

// The expected procedure reply from the command's bridge answer.
std::string expected_reply(const testing::BridgeAnswer& command, const Pair& pair) {
  if (command.status == 200) {
    const std::string output = pair.wrapped ? pair.wrapped(command.body) : command.body;
    return R"({"body":{"json":)" + output + R"(},"status":200,"type":"response"})";
  }
  // The command's error text, as the bridge sends it: a JSON string.
  const std::string message = json::parse(command.body).get<std::string>();
  return R"({"body":{"json":{"code":"INTERNAL_SERVER_ERROR","status":500,"message":)" + as_json(message) +
         R"(,"defined":false}},"status":500,"type":"response"})";
}

TEST_F(TwinReplies, EveryCommandAnswersTheBytesOfItsTwinProcedure) {
  const std::string head = rev();
  const std::string sync_url = sync_.url();
  const std::string flake_json = as_json(read("flake.nix"));
  const std::string sign_in = R"({"email":"dev@example.com","password":)" + as_json(sync_.expected_password) + "}";
  const testing::BridgeAnswer scanned = client_->invoke("scan_launchd_items", "{}");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  const std::string launchd_scan = scanned.body;
  ASSERT_NE(launchd_scan.find("homebrew.mxcl.redis"), std::string::npos) << launchd_scan;
  constexpr std::string_view kDeviceKeyName = storage::secrets::kRavlinDeviceApiKey;
  std::optional<std::string> device_key;
  std::string restored_from;
  const std::string restore_args = R"({"targetHash":)" + as_json(head) + "}";
  std::future<testing::BridgeAnswer> asking;
  // Both twins of a pair refused alike, the procedure with the command's error.
  const auto refused_alike = [&](std::string_view name, std::string_view twin, const std::string& args) {
    SCOPED_TRACE(std::string(name) + " refused");
    const testing::BridgeAnswer command = client_->invoke(name, args);
    ASSERT_EQ(command.status, 500) << command.body;
    EXPECT_EQ(command.body, as_json(std::string(rebuild::darwin::kApplyBusy)));
    const testing::BridgeAnswer procedure = client_->invoke(
        "handle_rpc", R"({"request":{"path":")" + std::string(twin) + R"(","input":{"json":)" + args + "}}}");
    EXPECT_EQ(procedure.body, expected_reply(command, Pair{}));
  };

  // The inputs; a twin not listed takes no input and answers a value.
  const std::map<std::string_view, Pair> pairs = {
      {"abort_restore", answers()},
      {"account_send_otp", answers(R"({"email":"web@example.com"})")},
      {"account_set_server_url", answers(R"({"url":)" + as_json(sync_url) + "}")},
      {"account_sign_in", answers(sign_in)},
      {"account_sign_in_web", answers(R"({"email":"web@example.com","password":)" + as_json(web_.password) + "}")},
      {"account_sign_up_web",
       answers(R"({"name":"Dev","email":"web@example.com","password":)" + as_json(web_.password) + "}")},
      {"account_verify_otp", answers(R"({"email":"web@example.com","otp":"123456","name":"Dev"})")},
      {"add_to_prompt_history", answers(R"({"prompt":"add wget"})")},
      // The service the scan found, as the front end sends it back.
      {"apply_launchd_items", answers(R"({"items":)" + launchd_scan + "}")},
      {"apply_system_defaults",
       answers(R"({"defaults":[{"nixKey":"system.defaults.dock.autohide","label":"Autohide","category":"Dock",)"
               R"("currentValue":"1","defaultValue":"0"}]})")},
      {"check_update", answers()},
      {"clear_cached_models", answers(R"({"provider":"openai"})")},
      // One apply or activation at a time: each twin starts a run of its own
      // once the other's has ended (its task gone, which gives the slot back
      // after the end event). While the procedure's run is held at its
      // administrator prompt, both twins of each pair that would start one
      // are refused alike.
      {"darwin_activate_store_path", answers(R"({"storePath":"/nix/store/abc-old"})")
                                         .prepared_again_by([&] {
                                           release_activation();
                                           h.app.tasks().wait_idle("activate-store-path");
                                         })
                                         .followed_by([&] {
                                           refused_alike("darwin_activate_store_path", "darwin.activateStorePath",
                                                         R"({"storePath":"/nix/store/abc-old"})");
                                           refused_alike("darwin_apply_stream_start", "darwin.applyStreamStart",
                                                         R"({"hostOverride":"my-mac"})");
                                           release_activation();
                                           h.app.tasks().wait_idle("activate-store-path");
                                         })},
      {"darwin_adopt_manual_changes",
       answers().wrapping([](const std::string& id) { return R"({"evolutionId":)" + id + "}"; })},
      {"darwin_apply_stream_start", answers(R"({"hostOverride":"my-mac"})")
                                        .prepared_again_by([&] {
                                          release_activation();
                                          h.app.tasks().wait_idle("apply");
                                        })
                                        .followed_by([&] {
                                          release_activation();
                                          h.app.tasks().wait_idle("apply");
                                        })},
      {"darwin_evolve", answers(R"({"description":"say hello"})")},
      // Each twin answers the question of a run of its own.
      {"darwin_evolve_answer", answers(R"({"answer":"blue"})")
                                   .prepared_by([&] {
                                     use_model(asking_);
                                     asking = start_asking_run(1);
                                   })
                                   .prepared_again_by([&] {
                                     EXPECT_EQ(asking.get().status, 200);
                                     asking = start_asking_run(2);
                                   })
                                   .followed_by([&] {
                                     EXPECT_EQ(asking.get().status, 200);
                                     use_model(model_);
                                   })},
      {"dev_config_set", answers(R"({"structName":"UserPreferences","value":{"maxIterations":30}})")},
      {"editor_read_file", answers(R"({"relPath":"flake.nix"})")},
      {"editor_write_file", answers(R"({"relPath":"flake.nix","content":)" + flake_json + "}")},
      {"feedback_gather_metadata",
       answers(R"({"request":{"feedbackType":"bug","share":{"currentAppState":false,"systemInfo":false,)"
               R"("usageStats":false,"evolutionLog":false,"changedNixFiles":true,"aiProviderModelInfo":true,)"
               R"("buildErrorOutput":false,"flakeInputsSnapshot":true,"appLogs":false}}})")},
      // Sent to the feedback server with the device key it knows.
      {"feedback_submit", answers(R"({"payload":"{\"message\":\"hi\"}"})")
                              .with_input(R"("{\"message\":\"hi\"}")")
                              .prepared_by([&] {
                                device_key = storage::secrets::get_secret_pref(h.app, kDeviceKeyName).value();
                                ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, kDeviceKeyName,
                                                                              feedback::testing::kDeviceKey));
                                h.env.set("VITE_SERVER_URL", feedback_.origin());
                              })
                              .followed_by([&] {
                                EXPECT_EQ(feedback_.bodies().size(), 2u);
                                h.env.set("VITE_SERVER_URL", web_.url());
                                if (device_key) {
                                  ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, kDeviceKeyName, *device_key));
                                } else {
                                  ASSERT_TRUE(storage::secrets::delete_secret_pref(h.app, kDeviceKeyName));
                                }
                              })},
      // What the earlier pairs left goes into a commit, a change into another;
      // then the files of the first are restored, as the front end prepares a
      // restore; for the procedure again from the same commit.
      {"finalize_restore", answers(restore_args)
                               .prepared_by([&] {
                                 git({"add", "-A"});
                                 git({"commit", "-q", "--allow-empty", "-m", "pending"});
                                 write("settings.nix", "{ greeting = \"restored from\"; }\n");
                                 restored_from = commit("A change to restore from");
                                 ASSERT_EQ(client_->invoke("prepare_restore", restore_args).status, 200);
                               })
                               .prepared_again_by([&] {
                                 git({"reset", "-q", "--hard", restored_from});
                                 ASSERT_EQ(client_->invoke("prepare_restore", restore_args).status, 200);
                               })},
      {"finalize_rollback", answers(R"({"storePath":null,"changesetId":null})")},
      // A change the summary model names.
      {"generate_commit_message",
       answers().prepared_by([&] { write("settings.nix", "{ greeting = \"summarised\"; }\n"); })},
      {"generate_history_from", answers(R"({"commitHash":)" + as_json(head) + R"(,"number":1})")},
      {"get_cached_models", answers(R"({"provider":"openai"})")},
      {"get_recommended_prompt", answers()},
      {"get_history", answers().with_input("{}")},
      // Each twin commits a change of its own.
      {"git_commit", answers(R"({"message":"Say bye"})")
                         .prepared_by([&] { write("settings.nix", "{ greeting = \"bye\"; }\n"); })
                         .prepared_again_by([&] { write("settings.nix", "{ greeting = \"bye again\"; }\n"); })
                         .followed_by([&] {
                           EXPECT_EQ(git({"log", "-2", "--format=%s"}), "Say bye\nSay bye\n");
                         })
                         .naming_what_it_made_in("hash")},
      {"git_file_diff_contents", answers(R"({"filenames":["flake.nix","settings.nix"]})")},
      {"homebrew_add_items", answers(R"({"items":[{"name":"wget","version":null,"itemType":"brew"}]})")},
      {"homebrew_apply_diff",
       answers(R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,)"
               R"("lastChecked":1}})")},
      {"homebrew_get_state_diff", answers().reading_the_clock_in("lastChecked")},
      {"install_update", answers()},
      {"install_version", answers(R"({"version":"0.20.0"})")},
      {"list_cli_models", answers(R"({"tool":"opencode"})")},
      {"lsp_send", answers(R"({"message":"{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}"})").prepared_by([&] {
         ASSERT_EQ(client_->invoke("lsp_start", "{}").status, 200);
       })},
      // Running since lsp_send: stopped before each twin.
      {"lsp_start",
       answers().prepared_by([&] { ASSERT_EQ(client_->invoke("lsp_stop", "{}").status, 200); }).prepared_again_by([&] {
         ASSERT_EQ(client_->invoke("lsp_stop", "{}").status, 200);
       })},
      {"permissions_request", answers(R"({"permissionId":"desktop"})")},
      {"prepare_restore", answers(restore_args)},
      {"preview_indicator_update",
       answers(R"({"state":{"visible":true,"summary":"two files","filesChanged":2,"isLoading":false}})")
           .with_input(R"({"visible":true,"summary":"two files","filesChanged":2,"isLoading":false})")},
      {"scan_launchd_items", answers()},
      {"scan_system_defaults", answers()},
      {"set_cached_models", answers(R"({"provider":"openai","models":["gpt-b","gpt-a"]})")},
      {"settings_export", answers(R"({"includeSecrets":false})")},
      {"sync_pull", answers().prepared_by([&] {
         // Signed out by account_sign_out, which comes earlier.
         ASSERT_EQ(client_->invoke("account_sign_in", sign_in).status, 200);
       })},
  };

  std::set<std::string_view> twins;
  for (const commands::IndexEntry& entry : commands::command_index()) {
    if (entry.twin.empty()) continue;
    twins.insert(entry.name);
    const auto listed = pairs.find(entry.name);
    const Pair pair = listed == pairs.end() ? answers() : listed->second;
    const std::string input = pair.input.value_or(pair.args == "{}" ? "null" : pair.args);
    SCOPED_TRACE(std::string(entry.name) + " / " + std::string(entry.twin));

    if (pair.first) pair.first();
    const testing::BridgeAnswer command = client_->invoke(entry.name, pair.args);
    ASSERT_TRUE(command.status == 200 || command.status == 500) << command.status << " " << command.body;
    EXPECT_EQ(command.status, 200) << command.body;
    if (pair.between) pair.between();
    const testing::BridgeAnswer procedure = client_->invoke(
        "handle_rpc", R"({"request":{"path":")" + std::string(entry.twin) + R"(","input":{"json":)" + input +
                          R"(}},"channel":"__CHANNEL__:1"})");
    ASSERT_EQ(procedure.status, 200) << procedure.body;
    EXPECT_EQ(without_made(without_clock(procedure.body, pair.clock_key), pair.made_key),
              without_made(without_clock(expected_reply(command, pair), pair.clock_key), pair.made_key));
    if (pair.then) pair.then();
  }
  EXPECT_EQ(twins.size(), 84u);
  for (const auto& [name, pair] : pairs) EXPECT_TRUE(twins.contains(name)) << name << " has no twin";
}

}  // namespace
}  // namespace ravlin::desktop
