// The real desktop application, started headless with temporary folders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/sqlite_cli.hpp"
#include "main/desktop_app.hpp"
#include "testing/run.hpp"

namespace ravlin::testing {
namespace {

using nlohmann::json;

// Turns the list of windows into an object keyed by label, so that tests can look a window up or
// check that it is absent. It uses EXPECT because ASSERT cannot be used in a function that returns
// a value.
json windows(DesktopApp& app) {
  auto answer = app.client().shell("windows", "{}");
  EXPECT_EQ(answer.status, 200) << answer.body;
  json by_label = json::object();
  for (const auto& w : answer.json()) by_label[w["label"].get<std::string>()] = w;
  return by_label;
}

// Reads the event stream until an event of this name came (or time ran out).
std::future<std::vector<SseEvent>> await_event(DesktopApp& app, std::string name, std::promise<void>& open) {
  // The task has a client of its own because the request for the stream blocks until it ends. It
  // holds references to app and open, so both must outlive the returned future.
  return std::async(std::launch::async, [&app, name, &open] {
    BridgeClient client(app.client().port(), app.client().token());
    // Ends the wait when the stream stays silent for 30 seconds; the events gathered so far are
    // returned, and the caller has to check that its event is among them.
    client.http().set_read_timeout(30, 0);
    SseParser parser;
    bool opened = false;
    client.http().Get("/events", client.auth(), [&](const char* data, std::size_t size) {
      parser.feed(std::string_view(data, size));
      // The first comment on the stream shows that the subscription stands. The flag keeps the
      // promise from being set twice, which would throw.
      if (!opened && parser.comments > 0) {
        opened = true;
        open.set_value();
      }
      // Returning false from the receiver ends the request, so the task finishes as soon as the
      // event is in.
      for (const auto& e : parser.events)
        if (e.name == name) return false;
      return true;
    });
    // When the request failed before any comment came, the promise is still set, or the caller
    // would wait on it forever.
    if (!opened) open.set_value();
    return parser.events;
  });
}

void write_preferences(DesktopApp& app, json prefs) {
  // The write replaces the whole file made by the DesktopApp constructor, so the configuration
  // folder has to be named again unless the test gives its own.
  if (!prefs.contains("configDir")) prefs["configDir"] = app.config_dir().string();
  write_file(app.data_dir() / "global-preferences.json", prefs.dump());
}

TEST(DesktopApp, StartsWithDatabaseWindowsTrayAndBridge) {
  DesktopApp app;
  app.env()["RAVLIN_DISABLE_UPDATER"] = "true";  // only exactly "1" counts
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();

  // Setup finished before the bridge wrote its file: the database is there
  // and carries its schema.
  ASSERT_TRUE(std::filesystem::exists(app.data_dir() / "ravlin.db"));
  // sqlite3 prints 0 for a database whose version was never set, so anything else shows that the
  // schema step ran.
  EXPECT_NE(db::testing::sqlite3(app.data_dir() / "ravlin.db", "PRAGMA user_version;"), "0\n");
  EXPECT_NE(db::testing::sqlite3(app.data_dir() / "ravlin.db", "SELECT name FROM sqlite_master WHERE type='table';"),
            "");

  const json w = windows(app);
  ASSERT_TRUE(w.contains("main"));
  ASSERT_TRUE(w.contains("preview-indicator"));
  EXPECT_FALSE(w.contains("evolve-mascot")) << "the mascot needs its experimental preference";
  EXPECT_EQ(w["main"]["url"], "index.html");
  EXPECT_EQ(w["main"]["title"], "ravlin");
  EXPECT_EQ(w["main"]["width"], 800);
  EXPECT_EQ(w["main"]["height"], 800);
  EXPECT_EQ(w["main"]["attributes"]["minHeight"], 600);
  EXPECT_TRUE(w["main"]["visible"]);
  EXPECT_EQ(w["preview-indicator"]["title"], "Preview");
  EXPECT_EQ(w["preview-indicator"]["width"], 300);
  EXPECT_EQ(w["preview-indicator"]["height"], 80);
  // The stand-in display is 1920 x 1080 at scale 1: 20 px inside its corner.
  EXPECT_EQ(w["preview-indicator"]["logical"], json({{"x", 1600}, {"y", 980}}));

  auto tray = app.client().shell("tray", "{}");
  ASSERT_EQ(tray.status, 200) << tray.body;
  const json menu = tray.json()["menu"];
  ASSERT_EQ(menu.size(), 6u);
  // An empty id stands for a separator; the other entries are compared in order, by id and label.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"open", "Open ravlin"},     {"", ""}, {"send_feedback", "Send Feedback..."},
      {"settings", "Settings..."}, {"", ""}, {"quit", "Quit ravlin"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].first.empty()) {
      EXPECT_EQ(menu[i]["kind"], "separator") << i;
    } else {
      EXPECT_EQ(menu[i]["id"], items[i].first);
      EXPECT_EQ(menu[i]["label"], items[i].second);
      EXPECT_TRUE(menu[i]["enabled"]);
      EXPECT_EQ(menu[i]["accelerator"], "");
    }
  }
  EXPECT_TRUE(tray.json()["iconAsTemplate"]);
  EXPECT_TRUE(tray.json()["menuOnLeftClick"]);

  EXPECT_TRUE(app.wait_for_log("Diagnostics enabled by user preference (env: prod, version: 0.33.1)"));
  EXPECT_TRUE(app.wait_for_log("Failed to apply window vibrancy to main window: "));
  // The variable was set to "true", so the line that the value "1" brings must not appear.
  EXPECT_EQ(app.log_text().find("Updater plugin disabled"), std::string::npos);
  EXPECT_TRUE(app.running());
}

TEST(DesktopApp, MascotWindowOnlyWithItsPreferenceAndDiagnosticsConsentIsLogged) {
  DesktopApp app;
  // Written before start, so the child finds these preferences when it sets up its windows and its
  // diagnostics.
  write_preferences(
      app, {{"experimentalSpinningMascot", true}, {"sendDiagnostics", false}, {"diagnosticsNoticeAcknowledged", true}});
  app.env()["RAVLIN_DISABLE_UPDATER"] = "1";
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  const json w = windows(app);
  ASSERT_TRUE(w.contains("evolve-mascot"));
  // The preference makes the window exist, but it starts hidden.
  EXPECT_FALSE(w["evolve-mascot"]["visible"]);
  EXPECT_EQ(w["evolve-mascot"]["width"], 180);
  EXPECT_TRUE(app.wait_for_log("Diagnostics disabled by user preference"));
  EXPECT_TRUE(app.wait_for_log("Updater plugin disabled via RAVLIN_DISABLE_UPDATER=1"));
}

TEST(DesktopApp, FocusOfTheMainWindowSwitchesTheWatcherInterval) {
  DesktopApp app;
  const auto repo = app.root() / "config-repo";
  std::filesystem::create_directories(repo);
  // The default configuration folder is not a repository, so this test makes a real one and points
  // the preferences at it below.
  ASSERT_TRUE(run_program("/usr/bin/git", {"init", "-q", repo.string()}, app.env()).status.success());
  write_preferences(app, {{"configDir", repo.string()}});
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  const std::string every = "[watcher] watching " + repo.string() + " every ";
  ASSERT_TRUE(app.wait_for_log(every + "2500 ms")) << app.log_text();

  // Losing the focus slows the watcher from 2500 to 15000 ms, and gaining it brings the short
  // interval back.
  ASSERT_EQ(app.client().shell("window-focus", R"({"label":"main","focused":false})").status, 200);
  EXPECT_TRUE(app.wait_for_log(every + "15000 ms")) << app.log_text();
  // The 2500 ms line of the start is already in the log. Searching from this size on finds only a
  // new one; without it the check would pass at once.
  const auto before = app.log_text().size();
  ASSERT_EQ(app.client().shell("window-focus", R"({"label":"main","focused":true})").status, 200);
  EXPECT_TRUE(app.wait_for_log(every + "2500 ms", before)) << "restarted at 2500 ms";
}

TEST(DesktopApp, ClosingMainHidesItAndTheTrayBringsItBack) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  // This asks for a close as a user would; for main the request is turned into hiding, so the
  // window stays listed and the process goes on.
  ASSERT_EQ(app.client().shell("window-close", R"({"label":"main"})").status, 200);
  json w = windows(app);
  ASSERT_TRUE(w.contains("main")) << "the close is cancelled";
  EXPECT_FALSE(w["main"]["visible"]);
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.wait_for_log("[peek] 🔓 Unlocking, will hide main window"));

  ASSERT_EQ(app.client().shell("tray-menu", R"({"id":"open"})").status, 200);
  w = windows(app);
  EXPECT_TRUE(w["main"]["visible"]);
  EXPECT_TRUE(w["main"]["focused"]);

  // Hidden once more, so that the reopen request has something to bring back; it must end in the
  // same state as the tray's entry.
  ASSERT_EQ(app.client().shell("window-close", R"({"label":"main"})").status, 200);
  ASSERT_EQ(app.client().shell("reopen", "{}").status, 200);
  w = windows(app);
  EXPECT_TRUE(w["main"]["visible"]);
  EXPECT_TRUE(w["main"]["focused"]);

  // Another window's close request gets the default handling.
  ASSERT_EQ(app.client().shell("window-close", R"({"label":"preview-indicator"})").status, 200);
  // Here the window is really gone from the list, unlike main, which only became invisible.
  EXPECT_FALSE(windows(app).contains("preview-indicator"));
}

TEST(DesktopApp, TraySettingsAndFeedbackShowMainThenTellTheFrontEnd) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  for (const auto& [id, event] : std::vector<std::pair<std::string, std::string>>{
           {"settings", "tray:open-settings"}, {"send_feedback", "tray:open-feedback"}}) {
    // Main is hidden anew in each round, so its being visible at the end is the work of the menu
    // entry under test.
    ASSERT_EQ(app.client().shell("window-close", R"({"label":"main"})").status, 200);
    std::promise<void> open;
    auto events = await_event(app, event, open);
    // The menu is used only once the stream is open; an event sent earlier could be missed and the
    // test would run into the timeout.
    open.get_future().wait();
    ASSERT_EQ(app.client().shell("tray-menu", json({{"id", id}}).dump()).status, 200);
    // Blocks until the event came or the stream ended, so the search below works on a finished
    // list.
    const auto received = events.get();
    const auto sent = std::find_if(received.begin(), received.end(),
                                   [&](const SseEvent& e) { return e.name == event; });
    ASSERT_NE(sent, received.end()) << id;
    EXPECT_EQ(sent->data, "null");
    const json w = windows(app);
    EXPECT_TRUE(w["main"]["visible"]) << id;
    EXPECT_TRUE(w["main"]["focused"]) << id;
  }
}

TEST(DesktopApp, TrayQuitAnswersEndsWithZeroAndLeavesNeitherTokenNorSocketBehind) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  // Seen here first, so that its absence after the quit means it was removed and not that it was
  // never made.
  ASSERT_TRUE(std::filesystem::exists(app.data_dir() / "single-instance.sock"));
  // A line written just before the quit.
  ASSERT_EQ(app.client().invoke("preview_indicator_get_state", "{}").status, 200);
  const auto quit = app.client().shell("tray-menu", R"({"id":"quit"})");
  EXPECT_EQ(quit.status, 200) << "the quit is answered before the process ends";
  EXPECT_EQ(quit.body, "null");
  // The exit is awaited before looking at the files and the log, since the answer to the quit
  // arrives while the process is still ending.
  const auto out = app.wait_exit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->status.describe();
  EXPECT_FALSE(std::filesystem::exists(app.endpoint_file())) << "the token stays behind";
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "single-instance.sock"));
  const std::string log = app.log_text();
  EXPECT_NE(log.find("RAVLIN_LOGFILE active at"), std::string::npos);
  // The port is told once.
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(app.client().port()) + "\n";
  EXPECT_NE(log.find("bridge " + listening), std::string::npos) << log;
  std::size_t told = 0;
  // The text leaves out the word "bridge" in front, so a second line with other wording is counted
  // too. The line break at its end makes the port match as a whole: 5000 would not match 50001.
  for (auto at = log.find(listening); at != std::string::npos; at = log.find(listening, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log;
  // This line was logged by the call just before the quit; finding it shows that the last lines
  // still reach the file.
  EXPECT_NE(log.find("Current preview indicator state: "), std::string::npos) << log;
}

// The indented blocks of a section of the README (four blanks taken off
// each line), in order, up to the next heading.
std::vector<std::string> readme_blocks(std::string_view heading) {
  std::istringstream text(read_file(std::filesystem::path(RAVLIN_SOURCE_DIR) / "README.md"));
  std::vector<std::string> blocks;
  bool inside = false;
  bool in_block = false;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("#")) {
      if (inside) break;
      // The heading is compared as a whole line, with its # signs. A # inside a block does not
      // count as a heading, since block lines begin with blanks.
      inside = line == heading;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("    ")) {
      if (!in_block) blocks.emplace_back();
      blocks.back() += line.substr(4) + "\n";
      in_block = true;
    } else if (!line.empty()) {
      // Only a line of ordinary text ends a block. An empty line neither ends it nor is added, so
      // two indented parts with just empty lines between them come back as one block.
      in_block = false;
    }
  }
  return blocks;
}

// The README's example, run as it stands against the running back end: its
// command answers what the README shows, and its quit ends the back end.
TEST(DesktopApp, TheReadmesShellExampleWorksAsWritten) {
  const auto blocks = readme_blocks("### Calling the back end from a shell");
  ASSERT_EQ(blocks.size(), 3u) << "the command, its answer and the quit";
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  // With -e the shell stops at the first failing command and with -u an unset variable is an
  // error, so a broken example cannot pass unnoticed. The child's environment leads the example to
  // the temporary folders.
  const auto call = run_program("/bin/bash", {"-euc", blocks[0]}, app.env(), app.root().path());
  ASSERT_EQ(call.status.code, 0) << call.stderr_text;
  // The blocks end each line with a line break, while the answer comes without one.
  EXPECT_EQ(call.stdout_text + "\n", blocks[1]);
  EXPECT_EQ(json::parse(call.stdout_text), app.client().invoke("get_rebuild_status", "{}").json());

  // The quit uses the port and the token the command's lines read.
  const auto quit = run_program("/bin/bash", {"-euc", blocks[0] + blocks[2]}, app.env(), app.root().path());
  // Both blocks run in one shell because variables do not outlive it. The first command is
  // therefore answered again, and the output is that answer followed by the quit's null.
  ASSERT_EQ(quit.status.code, 0) << quit.stderr_text;
  EXPECT_EQ(quit.stdout_text, call.stdout_text + "null");
  const auto out = app.wait_exit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->status.describe();
  EXPECT_FALSE(std::filesystem::exists(app.endpoint_file()));
}

TEST(DesktopApp, RelaunchOpensTheBundleAndEndsWithZero) {
  DesktopApp app;
  const auto record = app.root() / "open-args";
  // This script stands in for the system's open command: it comes first on the PATH and writes the
  // arguments it was given to a file, one on each line.
  write_script(app.root() / "bin", "open", "printf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  // This build names no update key: the updater is set up, but cannot be built.
  const auto check = app.client().invoke("check_update", "{}");
  EXPECT_EQ(check.status, 500);
  EXPECT_EQ(check.json(), "[updater] build failed: no update public key is configured");

  (void)app.client().invoke("relaunch_after_update", "{}");  // the answer may not arrive
  const auto out = app.wait_exit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->status.describe();
  // Three steps up from the program's folder entry: for /a/b/c/ravlin the bundle is /a.
  const auto bundle = built_program("ravlin").parent_path().parent_path().parent_path();
  EXPECT_EQ(read_file(record), "-n\n" + bundle.string() + "\n");
  EXPECT_NE(app.log_text().find("[updater] relaunching updated app bundle: \"" + bundle.string() + "\""),
            std::string::npos);
}

TEST(DesktopApp, WithTheUpdaterLeftOutItsCommandsSaySo) {
  DesktopApp app;
  app.env()["RAVLIN_DISABLE_UPDATER"] = "1";
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  const auto check = app.client().invoke("install_version", R"({"version":"0.20.0"})");
  EXPECT_EQ(check.status, 500);
  // The command is still known, so the answer is 500 with the reason and not the 404 of an unknown
  // name.
  EXPECT_EQ(check.json(), "the updater is not available: it was left out at start-up (RAVLIN_DISABLE_UPDATER=1)");
  EXPECT_NE(app.log_text().find("Updater plugin disabled via RAVLIN_DISABLE_UPDATER=1"), std::string::npos);
}

TEST(DesktopApp, FailingDatabaseEndsStartUpBeforeTrayAndWindowsWith101) {
  DesktopApp app;
  // The application data folder is a regular file.
  std::filesystem::remove_all(app.data_dir());
  // With a file in the folder's place, nothing can be created beneath it, the database included.
  // The log lies directly under the root and can still be read.
  write_file(app.data_dir(), "not a folder");
  app.start();
  // There is no wait_ready here: the child is expected to end by itself without ever offering a
  // bridge.
  const auto out = app.wait_exit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 101) << out->status.describe() << out->stderr_text;
  const std::string log = app.log_text();
  EXPECT_NE(log.find("error encountered during setup hook: "), std::string::npos) << log;
  // These three lines belong to later steps of the start, so their absence shows that it stopped
  // at the failure.
  EXPECT_EQ(log.find("window main built"), std::string::npos);
  EXPECT_EQ(log.find("window preview-indicator built"), std::string::npos);
  EXPECT_EQ(log.find("bridge listening"), std::string::npos);
}

TEST(DesktopApp, PreviewIndicatorUpdateOverTheBridgeSendsItsEventAndPlacesTheIndicator) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  ASSERT_EQ(
      app.client().shell("set-monitors", R"({"monitors":[{"x":0,"y":0,"width":2880,"height":1800,"scale":2}]})").status,
      200);
  // Main gets the focus first, so that the check further down can tell whether showing the
  // indicator took it away.
  ASSERT_EQ(app.client().shell("window-focus", R"({"label":"main","focused":true})").status, 200);

  std::promise<void> open;
  auto events = await_event(app, "preview-indicator:update", open);
  open.get_future().wait();
  // The values go inside a "json" member of the input, and the reply carries its own status and
  // body in the same form.
  const json reply = app.client().rpc(
      json({{"path", "previewIndicator.update"},
            {"input", {{"json", {{"visible", true}, {"filesChanged", 3}, {"isLoading", false}}}}}})
          .dump());
  EXPECT_EQ(reply["status"], 200) << reply.dump();
  EXPECT_EQ(reply["body"]["json"], json({{"ok", true}}));

  const auto received = events.get();
  const auto sent = std::find_if(received.begin(), received.end(),
                                 [](const SseEvent& e) { return e.name == "preview-indicator:update"; });
  ASSERT_NE(sent, received.end());
  // Fields left out of the update arrive as null. Both sides are parsed, so the order of the
  // members does not matter.
  EXPECT_EQ(
      json::parse(sent->data),
      json::parse(
          R"({"visible":true,"summary":null,"filesChanged":3,"additions":null,"deletions":null,"isLoading":false})"));

  const json w = windows(app);
  // At scale 2 the display measures 1440 x 900 logical pixels: 1440 - 300 - 20 = 1120 and 900 - 80
  // - 20 = 800. The physical position is twice that, 2240 and 1600.
  EXPECT_EQ(w["preview-indicator"]["logical"], json({{"x", 1120}, {"y", 800}}));
  EXPECT_EQ(w["preview-indicator"]["physical"], json({{"x", 2240}, {"y", 1600}}));
  EXPECT_TRUE(w["preview-indicator"]["visible"]);
  EXPECT_TRUE(w["main"]["focused"]) << "the indicator is shown without taking the focus";

  const json state = app.client().rpc(json({{"path", "previewIndicator.getState"}, {"input", json::object()}}).dump());
  EXPECT_EQ(
      state["body"]["json"],
      json::parse(
          R"({"visible":true,"summary":null,"filesChanged":3,"additions":null,"deletions":null,"isLoading":false})"));
  // The shell command reads the same state.
  auto command = app.client().invoke("preview_indicator_get_state", "{}");
  ASSERT_EQ(command.status, 200);
  EXPECT_EQ(command.json(), state["body"]["json"]);
}

TEST(DesktopApp, CommandNamesAreExactAndAnUnknownNameIsNotFound) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  // Differs from the existing git_status only in its capitals, so a lookup that ignored case would
  // find it.
  auto unknown = app.client().invoke("Git_Status", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), "Command Git_Status not found");
  auto known = app.client().invoke("set_has_uncommitted_changes", R"({"hasChanges":true})");
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(known.json(), json({{"ok", true}}));
  // A known command with a missing argument fails with 500 and names the field; 404 is kept for
  // names that do not exist.
  auto bad = app.client().invoke("set_has_uncommitted_changes", "{}");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json(),
            "invalid args `hasChanges` for command `set_has_uncommitted_changes`: missing field `hasChanges`");
}

TEST(DesktopApp, TwoCallsOfOneCommandRunApartAndBothAreAnswered) {
  DesktopApp app;
  const auto repo = app.root() / "config-repo";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(run_program("/usr/bin/git", {"init", "-q", repo.string()}, app.env()).status.success());
  // An untracked file gives the status something to report, so the answers can be checked for its
  // name.
  write_file(repo / "flake.nix", "{ }\n");
  write_preferences(app, {{"configDir", repo.string()}});
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  auto call = [&app] {
    // Each call makes its own client, so the two requests do not share one connection or one
    // object between threads.
    BridgeClient client(app.client().port(), app.client().token());
    return client.invoke("git_status", "{}");
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // Nothing changes in the repository between the calls, so both must report the same.
  EXPECT_EQ(a.json(), b.json());
  EXPECT_NE(a.body.find("flake.nix"), std::string::npos) << a.body;
}

TEST(DesktopApp, ASecondStartHandsItsArgumentsToTheFirstAndExitsZero) {
  DesktopApp first;
  first.start();
  ASSERT_TRUE(first.wait_ready()) << first.log_text();

  process::Command second(built_program("ravlin").string(), {"--hello", "world"});
  // The same environment means the same data folder, which is where the second copy meets the
  // first one's socket.
  second.env = first.env();
  // A log of its own keeps the second copy's lines apart, so the last check can tell that it never
  // opened a bridge.
  second.env->at("RAVLIN_LOGFILE") = (first.root() / "second.log").string();
  second.timeout = std::chrono::seconds(60);
  auto out = process::run(second);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->stderr_text;
  // The program's name counts as well: the name, --hello and world make 3.
  EXPECT_TRUE(first.wait_for_log("a second instance started with 3 arguments")) << first.log_text();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(read_file(first.root() / "second.log").find("bridge listening"), std::string::npos);
}

TEST(DesktopApp, AStartReplacesTheEndpointFileAndSocketThatAnEndedCopyLeftBehind) {
  DesktopApp app;
  // What a copy that was killed leaves: its endpoint file (a port nobody
  // listens on, its token) and its socket file.
  const std::string stale_token(64, 'f');
  std::filesystem::create_directories(app.data_dir());
  // The file has the form that wait_ready accepts, with a port and a token, so only its content
  // tells it from a fresh one.
  write_file(app.endpoint_file(), json({{"port", 1}, {"token", stale_token}}).dump());
  const auto socket_path = app.data_dir() / "single-instance.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a file on which nobody listens.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  app.start();
  // Awaited before wait_ready, which would otherwise take the stale file for the new copy's and
  // connect to port 1.
  ASSERT_TRUE(app.wait_for_log("bridge listening on 127.0.0.1:")) << app.log_text();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  EXPECT_NE(app.client().token(), stale_token);
  EXPECT_EQ(app.client().invoke("preview_indicator_get_state", "{}").status, 200);
  EXPECT_TRUE(app.wait_for_log("removed the bridge endpoint file of an instance that is no longer running"));

  // The socket is this copy's now: a second start hands its arguments over.
  process::Command second(built_program("ravlin").string(), {"--again"});
  second.env = app.env();
  second.env->at("RAVLIN_LOGFILE") = (app.root() / "second.log").string();
  second.timeout = std::chrono::seconds(60);
  auto out = process::run(second);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->stderr_text;
  // The program's name and --again make 2.
  EXPECT_TRUE(app.wait_for_log("a second instance started with 2 arguments")) << app.log_text();
}

TEST(DesktopApp, TheMainWindowOpensWhereItWasMovedBefore) {
  DesktopApp app;
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  ASSERT_EQ(app.client().shell("window-move", R"({"label":"main","x":300,"y":200})").status, 200);
  (void)app.client().shell("tray-menu", R"({"id":"quit"})");
  // The first run has to be over before the next start, both to leave its state behind and to free
  // the single instance.
  ASSERT_TRUE(app.wait_exit());

  // The same object is started again, so the second run finds the folders and the environment of
  // the first.
  app.start();
  ASSERT_TRUE(app.wait_ready()) << app.log_text();
  const json w = windows(app);
  EXPECT_EQ(w["main"]["logical"], json({{"x", 300}, {"y", 200}}));
  EXPECT_EQ(w["main"]["width"], 800) << "only the position is kept";
}

}  // namespace
}  // namespace ravlin::testing
