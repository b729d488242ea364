// Every shell command that has a twin procedure answers, for the same input,
// the bytes its twin answers: both called as the front end calls them,
// through the real loopback bridge with the desktop application's command
// table and router, on a flake in a real git repository that Debian's nix
// checks offline, a real history database, a fake model and fake web and
// sync servers on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "commands/index.hpp"
#include "commands/road_fixture.hpp"
#include "main/desktop.hpp"
#include "orpc/frame.hpp"
#include "peek/peek.hpp"
#include "platform/bridge.hpp"
#include "platform/event_loop.hpp"
#include "platform/windows.hpp"
#include "rebuild/darwin/activation.hpp"
#include "sync/fake_servers.hpp"
#include "testing/bridge_client.hpp"
#include "testing/fake_model_server.hpp"

namespace ravlin::desktop {
namespace {

namespace fs = std::filesystem;
using commands::test::RoadFixture;
using nlohmann::json;

// What a pair is expected to come to in this setting: both answer a value,
// or both fail with the same text. Stating it keeps a pair from passing only
// because both sides broke alike.
enum class Both { Answer, Fail };

// One pair's input: the command's argument object and, where the twin's
// input differs in form, the procedure's `json` (a procedure without input
// gets null, one with a record input the argument object itself).
struct Pair {
  std::string args = "{}";
  std::optional<std::string> input;
  Both both = Both::Answer;
  // The procedure's output made from the command's, where the twin wraps it.
  std::string (*wrapped)(const std::string& command_answer) = nullptr;
  // Brings the application where the pair is to be compared, before the
  // command; and on, after the procedure.
  std::function<void()> first;
  std::function<void()> then;
  // A key whose number is a clock reading, which may move on between the
  // two calls; its number is left out of the comparison.
  std::string_view clock_key;

  Pair&& with_input(std::string text) && { input = std::move(text); return std::move(*this); }
  Pair&& wrapping(std::string (*wrap)(const std::string&)) && { wrapped = wrap; return std::move(*this); }
  Pair&& prepared_by(std::function<void()> step) && { first = std::move(step); return std::move(*this); }
  Pair&& followed_by(std::function<void()> step) && { then = std::move(step); return std::move(*this); }
  Pair&& reading_the_clock_in(std::string_view key) && { clock_key = key; return std::move(*this); }
};

Pair answers(std::string args = "{}") {
  Pair p;
  p.args = std::move(args);
  return p;
}
Pair fails(std::string args = "{}") {
  Pair p = answers(std::move(args));
  p.both = Both::Fail;
  return p;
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
    // The language server is the tests' fake nixd, where the agents' search
    // path finds it.
    fs::create_directories(sandbox.home() / ".local/bin");
    fs::create_symlink(fs::path(RAVLIN_BINARY_DIR) / "tests/editor/fake_nixd", sandbox.home() / ".local/bin/nixd");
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
  // The inputs; a twin not listed takes no input and answers a value.
  const std::map<std::string_view, Pair> pairs = {
      {"abort_restore", answers()},
      {"account_send_otp", answers(R"({"email":"web@example.com"})")},
      {"account_set_server_url", answers(R"({"url":)" + as_json(sync_url) + "}")},
      {"account_sign_in", answers(sign_in)},
      {"account_sign_in_web", answers(R"({"email":"web@example.com","password":)" + as_json(web_.password) + "}")},
      {"account_sign_up_web", fails(R"({"name":"Dev","email":"a@b.c","password":"short"})")},
      {"account_verify_otp", fails(R"({"email":"a@b.c","otp":" ","name":"Dev"})")},
      {"add_to_prompt_history", answers(R"({"prompt":"add wget"})")},
      {"apply_launchd_items", fails(R"({"items":[]})")},
      {"apply_system_defaults", fails(R"({"defaults":[]})")},
      {"check_update", fails()},
      {"clear_cached_models", answers(R"({"provider":"openai"})")},
      // One apply or activation at a time: a run held at its administrator
      // prompt keeps the slot for both twins of the two pairs that would start
      // one, which are refused alike. (A run that ends gives the slot back
      // only after its end event, so the twins could not each start one in
      // turn without racing it.)
      {"darwin_activate_store_path", fails(R"({"storePath":"/nix/store/abc-old"})").prepared_by([&] {
         ASSERT_EQ(client_->invoke("darwin_activate_store_path", R"({"storePath":"/nix/store/abc-held"})").status, 200);
       })},
      {"darwin_adopt_manual_changes",
       answers().wrapping([](const std::string& id) { return R"({"evolutionId":)" + id + "}"; })},
      {"darwin_apply_stream_start", fails(R"({"hostOverride":"my-mac"})").followed_by([&] {
         release_activation();
         ASSERT_TRUE(h.events->wait_for("darwin:apply:end", 1, std::chrono::seconds(120)));
       })},
      {"darwin_evolve", answers(R"({"description":"say hello"})")},
      {"darwin_evolve_answer", fails(R"({"answer":"yes"})")},
      {"dev_config_set", answers(R"({"structName":"UserPreferences","value":{"maxIterations":30}})")},
      {"editor_read_file", answers(R"({"relPath":"flake.nix"})")},
      {"editor_write_file", answers(R"({"relPath":"flake.nix","content":)" + flake_json + "}")},
      {"feedback_gather_metadata",
       answers(R"({"request":{"feedbackType":"bug","share":{"currentAppState":false,"systemInfo":false,)"
               R"("usageStats":false,"evolutionLog":false,"changedNixFiles":true,"aiProviderModelInfo":true,)"
               R"("buildErrorOutput":false,"flakeInputsSnapshot":true,"appLogs":false}}})")},
      {"feedback_submit", fails(R"({"payload":"{\"message\":\"hi\"}"})").with_input(R"("{\"message\":\"hi\"}")")},
      {"finalize_restore", fails(R"({"targetHash":)" + as_json(head) + "}").prepared_by([&] {
         // What the earlier pairs left uncommitted goes first: both find nothing to commit.
         git({"add", "-A"});
         git({"commit", "-q", "--allow-empty", "-m", "pending"});
       })},
      {"finalize_rollback", answers(R"({"storePath":null,"changesetId":null})")},
      {"generate_commit_message", fails()},
      {"generate_history_from", answers(R"({"commitHash":)" + as_json(head) + R"(,"number":1})")},
      {"get_cached_models", answers(R"({"provider":"openai"})")},
      {"get_recommended_prompt", fails()},
      {"get_history", answers().with_input("{}")},
      {"git_commit", fails(R"({"message":"nothing"})")},
      {"git_file_diff_contents", answers(R"({"filenames":["flake.nix","settings.nix"]})")},
      {"homebrew_add_items", fails(R"({"items":[]})")},
      {"homebrew_apply_diff",
       fails(R"({"diff":{"isInstalled":true,"casks":[],"brews":[],"taps":[],"writeTarget":null,"lastChecked":1}})")},
      {"homebrew_get_state_diff", answers().reading_the_clock_in("lastChecked")},
      {"install_update", fails()},
      {"install_version", fails(R"({"version":"0.1.0"})")},
      {"list_cli_models", fails(R"({"tool":"opencode"})")},
      {"lsp_send", answers(R"({"message":"{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}"})").prepared_by([&] {
         ASSERT_EQ(client_->invoke("lsp_start", "{}").status, 200);
       })},
      {"lsp_start", fails()},  // running since lsp_send
      {"permissions_request", answers(R"({"permissionId":"desktop"})")},
      {"prepare_restore", answers(R"({"targetHash":)" + as_json(head) + "}")},
      {"preview_indicator_update",
       answers(R"({"state":{"visible":true,"summary":"two files","filesChanged":2,"isLoading":false}})")
           .with_input(R"({"visible":true,"summary":"two files","filesChanged":2,"isLoading":false})")},
      {"scan_launchd_items", fails()},
      {"scan_system_defaults", fails()},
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
    EXPECT_EQ(command.status == 200, pair.both == Both::Answer) << command.body;
    const testing::BridgeAnswer procedure = client_->invoke(
        "handle_rpc", R"({"request":{"path":")" + std::string(entry.twin) + R"(","input":{"json":)" + input +
                          R"(}},"channel":"__CHANNEL__:1"})");
    ASSERT_EQ(procedure.status, 200) << procedure.body;
    EXPECT_EQ(without_clock(procedure.body, pair.clock_key), without_clock(expected_reply(command, pair), pair.clock_key));
    if (pair.then) pair.then();
  }
  EXPECT_EQ(twins.size(), 84u);
  for (const auto& [name, pair] : pairs) EXPECT_TRUE(twins.contains(name)) << name << " has no twin";
}

}  // namespace
}  // namespace ravlin::desktop
