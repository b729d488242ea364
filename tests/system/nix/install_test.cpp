/*
 * Drives install_nix_stream from start to end event without touching the real machine.
 * InstallWorld supplies fake `open`, `pkgutil` and `nix` scripts, a loopback download server and
 * short timings; the scripts leave files in the sandbox's HOME that tell a test what was run and
 * how. The installation works in the background, so tests wait for its events and then compare the
 * events, the recorded states, the logs and the leftovers on disk. Settings such as the build mode
 * or the install-on-open marker must be in place before the installation starts. The cases cover
 * the full path, the shortcuts when Nix is present, failure in each phase, and shutdown.
 */
#include "system/nix/install.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "shared_types/system_status.hpp"
#include "state/nix_install_state.hpp"
#include "system/nix/fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"
#include "wire/json.hpp"

namespace ravlin::system::nix {
namespace {

using namespace std::chrono_literals;
using shared_types::NixInstallState;
using test::NixSandbox;

constexpr std::string_view kStateEvent = "nix_install_state_changed";
// The body of the fake `nix`, to which the callers add the `#!/bin/sh` line. A build records its
// arguments and NIX_CONFIG, then acts on ~/build-mode; with no such file the case matches nothing
// and the build succeeds at once. "hang" uses `exec` so that the sleep takes over the script's
// process, and stopping that process leaves no sleep behind.
const std::string kFakeNix =
    "case \"$1\" in\n"
    "  --version) echo 'nix (Nix) 2.30.0' ;;\n"
    "  build)\n"
    "    printf '%s\\n' \"$@\" \"NIX_CONFIG=$NIX_CONFIG\" > \"$HOME/build-args\"\n"
    "    case \"$(cat \"$HOME/build-mode\" 2>/dev/null)\" in\n"
    "      fail) echo 'error: cannot fetch nix-darwin' >&2; exit 1 ;;\n"
    "      hang) exec sleep 30 ;;\n"
    "      gate) echo started > \"$HOME/started.fifo\"; read go < \"$HOME/go.fifo\" ;;\n"
    "    esac ;;\n"
    "esac\n";

// A machine for the installation: a login shell whose PATH is ~/login-bin
// (where "installing" puts `nix`) and basic tools, never the machine's own
// nix (which would reach out to fetch nix-darwin); fake `open` and `pkgutil` on
// this process's PATH, a loopback download server, and an application with
// the installation state observable whose every value is recorded.
class InstallWorld {
 public:
  // Prepares everything before an installation can start. use_fake_bin() comes first because the
  // Nix search path is taken from the PATH on first use.
  InstallWorld() {
    sandbox.use_fake_bin();
    std::filesystem::create_directories(login_bin());
    std::filesystem::create_directories(downloads());
    // Replaces the login shell's PATH instead of extending it, so `nix` is found there only once
    // something has put it into ~/login-bin.
    sandbox.login_profile("PATH=\"$HOME/login-bin:" + sandbox.tools().string() + "\"\n");
    // Kept outside login-bin, where it is not found as `nix`, until the fake `open` copies it
    // there.
    testing::write_file(sandbox.home() / "nix-script", "#!/bin/sh\n" + kFakeNix, 0755);
    // Records the package's path, its mode and its folder's mode, and keeps a copy, because the
    // package is deleted after the installation. It installs `nix` only if the marker file exists.
    // Exit status 3 shows that the result of `open` is not taken as the installer's result.
    sandbox.fake("open",
                 "printf '%s\\n' \"$1\" \"$(stat -c %a \"$1\")\" \"$(stat -c %a \"$(dirname \"$1\")\")\" "
                 "> \"$HOME/open-args\"\n"
                 "cp \"$1\" \"$HOME/opened.pkg\"\n"
                 "[ -f \"$HOME/install-on-open\" ] && cp \"$HOME/nix-script\" \"$HOME/login-bin/nix\"\n"
                 "exit 3\n");
    // Answers as for a signed package. Any other first argument gives status 9, so a changed call
    // would not pass as a verified signature.
    sandbox.fake("pkgutil",
                 "[ \"$1\" = --check-signature ] || exit 9\n"
                 "echo \"Package \\\"$(basename \"$2\")\\\":\"\n"
                 "echo '   Status: signed by a developer certificate issued by Apple for distribution'\n");
    auto observable = observable::Observable<NixInstallState>(NixInstallState{})
                          .emit_to(app, std::string(kStateEvent))
                          .subscribe([this](const NixInstallState& s) {
                            // The installation changes the state from its own task while the test
                            // may be reading the list.
                            std::lock_guard lock(mu);
                            states.push_back(s);
                          });
    // The observable has to be managed by the application before follow_installs() is called with
    // that application.
    app.manage(std::make_shared<observable::Observable<NixInstallState>>(std::move(observable)));
    state::nix_install_state::follow_installs(app);
    app.listen(events);
  }

  std::filesystem::path login_bin() const { return sandbox.home() / "login-bin"; }
  std::filesystem::path downloads() const { return sandbox.root() / "downloads"; }
  // Puts the same script where the fake `open` would, so the first check already finds Nix.
  void nix_already_installed() const { testing::write_file(login_bin() / "nix", "#!/bin/sh\n" + kFakeNix, 0755); }
  // Only the file's existence counts, so it is left empty.
  void installer_installs_nix() const { testing::write_file(sandbox.home() / "install-on-open", ""); }
  void build_mode(const std::string& mode) const { testing::write_file(sandbox.home() / "build-mode", mode); }

  // Registers the package before the server starts. Call this before options(), which takes the
  // server's address.
  void serve_package(std::string body) {
    server.get(std::string(kInstallerDownloadPath), [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    server.start();
  }

  // Timings are short enough for a failing test to end soon, yet polls come often enough to see
  // the fake installer's work. A test changes the returned copy to suit its case.
  InstallOptions options() {
    InstallOptions o;
    o.download_origin = server.url("");
    o.temp_dir = downloads();
    o.timings.progress_interval = 10s;  // only the download's first and last progress events
    o.timings.installer_poll = 50ms;
    o.timings.installer_deadline = 5s;
    o.timings.prefetch_poll = 20ms;
    o.timings.prefetch_deadline = 5s;
    // Stands in for the real lock file step: it counts the calls and answers with finalize_result,
    // which a test can set to a failure beforehand.
    o.finalize_flake_lock = [this](const platform::AppHandle&) -> Result<void> {
      ++finalized;
      return finalize_result;
    };
    return o;
  }

  // Runs an installation to its end event and answers that event's payload.
  std::string install(InstallOptions o) {
    // These are EXPECT and not ASSERT because ASSERT returns without a value, which a function
    // returning a string cannot do. If no end event comes within 30 s, the answer is an empty
    // string.
    EXPECT_TRUE(install_nix_stream(app, std::move(o)).has_value());
    EXPECT_TRUE(events->wait_for(kInstallEndEvent, 1, 30s));
    const auto ends = events->payloads(kInstallEndEvent);
    return ends.empty() ? std::string() : ends.back();
  }

  std::vector<NixInstallState> recorded_states() {
    // Returns a copy made under the lock, so the caller can go through it while further states
    // arrive.
    std::lock_guard lock(mu);
    return states;
  }
  // The names of the events, the state's change event shortened to "state".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& n : events->names()) out.push_back(n == kStateEvent ? "state" : n);
    return out;
  }
  bool downloads_empty() const { return std::filesystem::is_empty(downloads()); }
  // Every task of the application is joined before the folders and servers go.
  ~InstallWorld() { app.shutdown(); }

  // Members are destroyed in reverse order, so the sandbox, which holds the folders and the
  // changed environment, goes last. `data` must likewise stay ahead of `app`, whose folders lie
  // inside it.
  NixSandbox sandbox;
  testing::TempDir data;
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(data.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  testing::LoopbackServer server;
  int finalized = 0;
  Result<void> finalize_result;
  std::mutex mu;
  std::vector<NixInstallState> states;
};

// Builds an expected state. Fields not named here keep their defaults, so a comparison also fails
// if the installation touches one of them.
NixInstallState state(std::optional<bool> installed, std::optional<bool> available, bool installing,
                      std::optional<std::string> phase, std::optional<std::string> error = std::nullopt) {
  NixInstallState s;
  s.installed = installed;
  s.darwin_rebuild_available = available;
  s.installing = installing;
  s.install_phase = std::move(phase);
  s.last_error = std::move(error);
  return s;
}

TEST(NixInstall, DownloadsOpensWaitsAndPrefetches) {
  InstallWorld world;
  world.installer_installs_nix();
  // Large enough to arrive in several reads, and the last byte differs from the others, so a copy
  // that lost its end or mixed up its order there would not compare equal.
  std::string package(1'000'000, 'p');
  package[999'999] = 'q';
  world.serve_package(package);
  logging::LogCapture logs;

  const std::string end = world.install(world.options());

  EXPECT_EQ(end, R"({"ok":true,"code":0,"nix_version":"nix (Nix) 2.30.0","darwin_rebuild_available":true})");
  // A phase's state change comes before its progress event. There are two progress events in a row
  // while downloading because the second reports bytes, not a new phase, and so changes no state.
  // The final state precedes the end event, so whoever reacts to the end finds the state settled.
  EXPECT_EQ(world.names(), (std::vector<std::string>{"state", "state", "nix:install:progress", "nix:install:progress",
                                                     "state", "nix:install:progress", "state", "nix:install:progress",
                                                     "state", "nix:install:end"}));
  EXPECT_EQ(world.events->payloads(kInstallProgressEvent),
            (std::vector<std::string>{R"({"phase":"downloading","downloaded":0,"total":0})",
                                      R"({"phase":"downloading","downloaded":1000000,"total":1000000})",
                                      R"({"phase":"waiting-for-installer"})", R"({"phase":"prefetching"})"}));
  // `installed` turns true on entering the prefetch, when `nix` has been detected, while
  // `darwin_rebuild_available` has to wait until the build has succeeded.
  EXPECT_EQ(world.recorded_states(), (std::vector<NixInstallState>{
                                         state(false, false, true, std::nullopt),
                                         state(false, false, true, "downloading"),
                                         state(false, false, true, "waiting-for-installer"),
                                         state(true, false, true, "prefetching"),
                                         state(true, true, false, std::nullopt),
                                     }));

  // The package went to `open` whole, from a private folder, and is gone now.
  const auto opened = testing::read_file(world.sandbox.home() / "open-args");
  // Splits at newlines. Each of the three values ends with one, so no empty last element appears
  // and the size check below is exact.
  const auto lines = [&] {
    std::vector<std::string> v;
    for (std::size_t start = 0, nl; (nl = opened.find('\n', start)) != std::string::npos; start = nl + 1)
      v.push_back(opened.substr(start, nl - start));
    return v;
  }();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::filesystem::path(lines[0]).filename(), "Determinate Nix.pkg");
  // The package lies one folder below the download folder, hence two steps up.
  EXPECT_EQ(std::filesystem::path(lines[0]).parent_path().parent_path(), world.downloads());
  // Owner-only modes: 600 for the file and 700 for its folder, so no other user can replace the
  // package between the signature check and its opening.
  EXPECT_EQ(lines[1], "600");
  EXPECT_EQ(lines[2], "700");
  EXPECT_EQ(testing::read_file(world.sandbox.home() / "opened.pkg"), package);
  EXPECT_TRUE(world.downloads_empty());

  // The lock file step runs once after a fresh installation; the test with Nix already present
  // expects zero calls.
  EXPECT_EQ(world.finalized, 1);
  // The sandbox removed NIX_CONFIG from the environment, so the value recorded by the build was
  // set for it by the installation.
  EXPECT_EQ(testing::read_file(world.sandbox.home() / "build-args"),
            "build\n--no-link\nnix-darwin/master#darwin-rebuild\nNIX_CONFIG=experimental-features = nix-command "
            "flakes\n");
  ASSERT_EQ(world.server.requests().size(), 1u);
  EXPECT_TRUE(logs.contains("[nix] Downloading .pkg from " + world.server.url("/determinate-pkg/stable/Universal")));
  EXPECT_TRUE(logs.contains("[nix] Poll #1: checking if nix is installed..."));
  EXPECT_TRUE(logs.contains("[nix] Poll #1: nix detected!"));
  EXPECT_TRUE(logs.contains("[nix] Setup complete: nix=nix (Nix) 2.30.0, darwin-rebuild cached"));
}

TEST(NixInstall, AlreadyInstalledWithDarwinRebuildSendsOnlyTheEnd) {
  InstallWorld world;
  world.nix_already_installed();
  // This goes into the process's own fake folder, not into login-bin where `nix` is.
  world.sandbox.fake("darwin-rebuild", "exit 0\n");  // on the Nix search path
  const std::string end = world.install(world.options());
  EXPECT_EQ(end, R"({"ok":true,"code":0,"nix_version":"nix (Nix) 2.30.0","darwin_rebuild_available":true})");
  // With both programs found there is no phase to report: one state says the installation has
  // begun, already with both flags true, and the next that it is over.
  EXPECT_EQ(world.names(), (std::vector<std::string>{"state", "state", "nix:install:end"}));
  EXPECT_EQ(world.recorded_states(), (std::vector<NixInstallState>{state(true, true, true, std::nullopt),
                                                                   state(true, true, false, std::nullopt)}));
  // The fake `nix` writes this file on any build, so its absence proves that none was run.
  EXPECT_FALSE(std::filesystem::exists(world.sandbox.home() / "build-args"));
}

TEST(NixInstall, InstalledWithoutDarwinRebuildOnlyPrefetches) {
  InstallWorld world;
  world.nix_already_installed();
  // The server would answer a download, so the empty request list below shows that none was tried,
  // not that one failed.
  world.serve_package("never fetched");
  const std::string end = world.install(world.options());
  EXPECT_EQ(end, R"({"ok":true,"code":0,"nix_version":"nix (Nix) 2.30.0","darwin_rebuild_available":true})");
  EXPECT_EQ(world.events->payloads(kInstallProgressEvent), (std::vector<std::string>{R"({"phase":"prefetching"})"}));
  EXPECT_EQ(world.recorded_states(), (std::vector<NixInstallState>{state(true, false, true, std::nullopt),
                                                                   state(true, false, true, "prefetching"),
                                                                   state(true, true, false, std::nullopt)}));
  EXPECT_TRUE(world.server.requests().empty());
  EXPECT_EQ(world.finalized, 0);
}

TEST(NixInstall, DownloadFailures) {
  // Declared outside the loop because the third case's setup refers to it.
  const testing::RefusedPort refused;
  struct Case {
    std::string name;
    std::function<void(InstallWorld&, InstallOptions&)> setup;
    std::string error;
  };
  // An empty `error` means that only the start of the message is checked, since the text of a
  // refused connection comes from the HTTP library or the system.
  const std::vector<Case> cases = {
      {"404",
       [](InstallWorld& w, InstallOptions& o) {
         w.server.start();
         o.download_origin = w.server.url("");
       },
       "Failed to download Nix installer: Download failed with status 404 Not Found"},
      {"plain http to another host",
       [](InstallWorld&, InstallOptions& o) { o.download_origin = "http://downloads.example.invalid"; },
       "Failed to download Nix installer: the download address must use https: http://downloads.example.invalid"},
      {"refused connection", [&refused](InstallWorld&, InstallOptions& o) { o.download_origin = refused.url(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld world;
    // Setup gets options that are already filled in and overwrites the address. The 404 case
    // starts a server with no route, so the package's path is unknown to it.
    auto o = world.options();
    c.setup(world, o);
    const std::string end = world.install(o);
    const auto payload = *wire::parse(end);
    EXPECT_EQ(payload["ok"], false);
    EXPECT_EQ(payload["code"], -1);
    EXPECT_EQ(payload["error_type"], "download_failed");
    const std::string error = payload["error"];
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("Failed to download Nix installer: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    const auto states = world.recorded_states();
    ASSERT_FALSE(states.empty());
    // A failure clears both `installing` and the phase, and keeps the same text in `last_error`
    // that the end event carries.
    EXPECT_EQ(states.back(), state(false, false, false, std::nullopt, error));
    // The first progress event goes out before the address is checked or a connection made, so it
    // appears in all three cases, even for the rejected address.
    EXPECT_EQ(world.events->payloads(kInstallProgressEvent),
              (std::vector<std::string>{R"({"phase":"downloading","downloaded":0,"total":0})"}));
    EXPECT_TRUE(world.downloads_empty());
  }
}

TEST(NixInstall, StalledDownloadFails) {
  InstallWorld world;
  testing::SilentServer silent;
  auto o = world.options();
  o.download_origin = silent.url("");
  // Set well below the 30 s that install() waits, so the download gives up before the test does.
  o.timings.download_stall = 1s;
  const auto payload = *wire::parse(world.install(o));
  EXPECT_EQ(payload["error_type"], "download_failed");
  EXPECT_NE(payload["error"].get<std::string>().find("too slow"), std::string::npos) << payload.dump();
}

// A clock for the download's progress events: its steady time moves 20 ms
// with every 1000 bytes in the download folder (and by what is slept), so the
// events follow the bytes written rather than how fast they came. It tells
// when it was read with a number of bytes written.
class DownloadClock final : public utils::Clock {
 public:
  explicit DownloadClock(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::chrono::system_clock::time_point system_now() const override { return base_.system_now(); }
  // Whole thousands count: 2999 bytes give 40 ms and 3000 give 60 ms. The folder is measured
  // before the lock is taken, so a waiting reader is not held up by the walk.
  std::chrono::steady_clock::time_point steady_now() const override {
    const std::uint64_t bytes = written();
    {
      std::lock_guard lock(mu_);
      // Keeps the largest count seen. The package is deleted in the end, and a later, smaller
      // reading must not undo what a waiter is looking for.
      read_with_ = std::max(read_with_, bytes);
    }
    read_.notify_all();
    return base_.steady_now() + 20ms * (bytes / 1000);
  }
  // Slept time goes to the manual clock and costs no real time. The using declaration below keeps
  // the base class's other overloads, which this override would otherwise hide.
  void sleep_for(std::chrono::nanoseconds d) const override { base_.sleep_for(d); }
  using Clock::sleep_for;

  // Until the clock was read with at least `bytes` written.
  bool wait_read_with(std::uint64_t bytes) const {
    // The limit of 60 s turns a download that stopped reading the clock into a false answer, on
    // which the server ends its stream instead of hanging.
    std::unique_lock lock(mu_);
    return read_.wait_for(lock, 60s, [&] { return read_with_ >= bytes; });
  }

 private:
  std::uint64_t written() const {
    std::uint64_t total = 0;
    std::error_code ec;
    // Uses the overloads with an error code because files may disappear during the walk. An error
    // ends the walk with the total so far, and a file whose size cannot be read adds nothing.
    for (std::filesystem::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) {
        const auto size = it->file_size(size_ec);
        if (!size_ec) total += size;
      }
    }
    return total;
  }

  std::filesystem::path folder_;
  utils::ManualClock base_;
  // The clock's methods are const, yet reading the time has to update what waiters see, so these
  // three are mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable read_;
  mutable std::uint64_t read_with_ = 0;
};

TEST(NixInstall, ProgressWithoutContentLengthIsThrottled) {
  InstallWorld world;
  world.installer_installs_nix();
  const DownloadClock clock(world.downloads());
  // 40 pieces of 1000 bytes, each sent once the download has looked at the
  // clock with the one before it written.
  world.server.get(std::string(kInstallerDownloadPath), [&clock](const httplib::Request&, httplib::Response& res) {
    // A chunked answer has no Content-Length, which is why `total` stays 0 in the expected events.
    res.set_chunked_content_provider("application/octet-stream", [&clock](std::size_t, httplib::DataSink& sink) {
      for (std::uint64_t i = 0; i < 40; ++i) {
        sink.write(std::string(1000, 'x').data(), 1000);
        // Holds back the next piece until the current one is on disk and has been timed. For i = 0
        // it waits for 1000 bytes. Without this, several pieces could be written between two
        // readings and the events would depend on speed.
        if (!clock.wait_read_with((i + 1) * 1000)) break;
      }
      sink.done();
      return true;
    });
  });
  world.server.start();
  auto o = world.options();
  // The clock is only pointed to, so it must live until the installation is over; install() waits
  // for the end event.
  o.clock = &clock;
  o.timings.progress_interval = 50ms;
  world.install(o);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> downloading;
  for (const auto& p : world.events->payloads(kInstallProgressEvent)) {
    const auto v = *wire::parse(p);
    if (v["phase"] == "downloading") downloading.emplace_back(v["downloaded"], v["total"]);
  }
  // The first event; then one each time more than 50 ms passed since the
  // last (every 3000 bytes, at 20 ms a piece), never one per piece; the last
  // with every byte.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 0}};
  // Gives 3000, 6000 and so on up to 39000, which is 13 events. The last one, at 40000, comes only
  // 20 ms after its predecessor, so it is sent regardless of the interval. With the first that
  // makes 15.
  for (std::uint64_t bytes = 3000; bytes < 40000; bytes += 3000) expected.emplace_back(bytes, 0);
  expected.emplace_back(40000, 0);
  EXPECT_EQ(downloading, expected);
}

TEST(NixInstall, InstallerThatNeverInstallsTimesOut) {
  InstallWorld world;
  world.serve_package("pkg");
  auto o = world.options();
  // Leaves room for about six polls of 50 ms. The log check asks only for the third, so a slow
  // machine may manage fewer. The marker for the fake `open` is not set, so `nix` never appears.
  o.timings.installer_deadline = 300ms;
  logging::LogCapture logs;
  const std::string end = world.install(o);
  // The five minutes are fixed text and do not follow the shortened deadline.
  EXPECT_EQ(
      end,
      R"({"ok":false,"code":-1,"error_type":"timeout","error":"Installation timed out after 5 minutes. Please try again."})");
  EXPECT_TRUE(std::filesystem::exists(world.sandbox.home() / "open-args"));  // opened, exit status 3 ignored
  EXPECT_TRUE(world.downloads_empty());
  EXPECT_TRUE(logs.contains("[nix] Poll #3: checking if nix is installed..."));
  EXPECT_EQ(world.recorded_states().back(),
            state(false, false, false, std::nullopt, "Installation timed out after 5 minutes. Please try again."));
}

TEST(NixInstall, InstallerFailures) {
  struct Case {
    std::string name;
    std::string open_script;     // empty: no program `open` that can start
    std::string pkgutil_script;  // replaces the signed answer when set
    std::string error;
  };
  // The last case exits with status 0 and still has to fail, so the status line is judged as well
  // as the exit status.
  const std::vector<Case> cases = {
      {"open cannot start", "#!/nonexistent/interpreter\n", "",
       "Failed to open installer: open: No such file or directory (os error 2)"},
      {"unsigned package", "", "echo '   Status: no signature'\nexit 1\n",
       "Failed to verify installer package: no trusted signature (exit status: 1): Status: no signature"},
      {"untrusted signature", "", "echo '   Status: signed by untrusted certificate'\n",
       "Failed to verify installer package: no trusted signature (exit status: 0): Status: signed by untrusted "
       "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWorld world;
    // Written directly because the first line itself must name an interpreter that does not exist.
    // The system then reports "No such file or directory" although the file `open` is there.
    if (!c.open_script.empty()) testing::write_file(world.sandbox.fake_bin() / "open", c.open_script, 0755);
    if (!c.pkgutil_script.empty()) world.sandbox.fake("pkgutil", c.pkgutil_script);
    world.serve_package("pkg");
    const auto payload = *wire::parse(world.install(world.options()));
    EXPECT_EQ(payload["error_type"], "installer_failed");
    EXPECT_EQ(payload["error"], c.error);
    // Nothing was opened in any case: after a bad signature `open` must not be run, and in the
    // first case it could not start.
    EXPECT_FALSE(std::filesystem::exists(world.sandbox.home() / "open-args"));
    EXPECT_TRUE(world.downloads_empty());
  }
}

TEST(NixInstall, PrefetchFailures) {
  struct Case {
    std::string mode;
    std::string type;
    std::string error;
  };
  // "fail" is a build that ends with an error, whose stderr does not reach the message; "hang" is
  // one that outlives the deadline.
  const std::vector<Case> cases = {
      {"fail", "darwin_rebuild", "Failed to set up nix-darwin. Please try again."},
      {"hang", "timeout", "Installation timed out after 5 minutes. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    InstallWorld world;
    world.installer_installs_nix();
    world.build_mode(c.mode);
    world.serve_package("pkg");
    auto o = world.options();
    o.timings.prefetch_deadline = 400ms;
    const auto started = std::chrono::steady_clock::now();
    const auto payload = *wire::parse(world.install(o));
    // The hanging build sleeps for 30 s, so ending within 10 s shows that the deadline cut it
    // short instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(payload["error_type"], c.type);
    EXPECT_EQ(payload["error"], c.error);
    // Nix is there now, whatever became of darwin-rebuild.
    EXPECT_EQ(world.recorded_states().back(), state(true, false, false, std::nullopt, c.error));
  }
}

TEST(NixInstall, PrefetchThatCannotStart) {
  // No package is served: the version check succeeds, so Nix counts as installed and the
  // installation goes straight to the prefetch.
  InstallWorld world;
  // A login shell in which `nix --version` succeeds but whose PATH (the one
  // the build gets) holds no nix.
  testing::write_script(world.sandbox.root(), "login-shell",
                        "[ \"$3\" = 'nix --version' ] && exit 0\n"
                        "echo '" +
                            (world.sandbox.root() / "empty").string() + "'\n");
  auto o = world.options();
  // The script receives the command as its third argument. For `nix --version` it exits with 0 and
  // prints nothing; for other commands it prints a folder that was never created, which is then
  // taken as the PATH.
  o.paths.login_shell = world.sandbox.root() / "login-shell";
  const auto payload = *wire::parse(world.install(o));
  // The type is the same as for a build that fails, but here the message includes the cause.
  EXPECT_EQ(payload["error_type"], "darwin_rebuild");
  EXPECT_EQ(payload["error"], "Failed to set up nix-darwin: nix: No such file or directory (os error 2)");
  EXPECT_EQ(world.events->payloads(kInstallProgressEvent), (std::vector<std::string>{R"({"phase":"prefetching"})"}));
}

TEST(NixInstall, FailingLockFileStepIsOnlyLogged) {
  InstallWorld world;
  world.installer_installs_nix();
  world.serve_package("pkg");
  world.finalize_result = fail("Failed to run nix flake lock: boom");
  logging::LogCapture logs;
  const std::string end = world.install(world.options());
  // The lock file step has no say in the outcome: the end event is the same as after a faultless
  // installation.
  EXPECT_EQ(end, R"({"ok":true,"code":0,"nix_version":"nix (Nix) 2.30.0","darwin_rebuild_available":true})");
  EXPECT_TRUE(logs.contains("[nix] Could not finalize flake.lock: Failed to run nix flake lock: boom"));
}

TEST(NixInstall, OneInstallationAtATime) {
  InstallWorld world;
  world.serve_package("pkg");
  auto o = world.options();
  // Without the marker nothing installs Nix, so the first installation stays busy for about a
  // second, long enough for the second call to overlap with it.
  o.timings.installer_deadline = 1s;
  ASSERT_TRUE(install_nix_stream(world.app, o).has_value());
  auto second = install_nix_stream(world.app, o);
  // The second call is refused through its return value. It sends no end event, which is why
  // exactly one is counted below.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "A Nix installation is already running");
  ASSERT_TRUE(world.events->wait_for(kInstallEndEvent, 1, 30s));
  EXPECT_EQ(world.events->payloads(kInstallEndEvent).size(), 1u);
  // Once it has ended, the next one may start.
  world.app.tasks().wait_idle();
  // With both programs present the next installation ends quickly and successfully. Events are
  // counted from the start of the world, so its end is number 2, at index 1.
  world.nix_already_installed();
  world.sandbox.fake("darwin-rebuild", "exit 0\n");
  ASSERT_TRUE(install_nix_stream(world.app, o).has_value());
  ASSERT_TRUE(world.events->wait_for(kInstallEndEvent, 2, 30s));
  EXPECT_EQ((*wire::parse(world.events->payloads(kInstallEndEvent)[1]))["ok"], true);
}

// A build whose end cannot be waited for (the child was reaped elsewhere)
// ends the prefetch as the deadline would, at once, not after the deadline.
TEST(NixInstall, AFailedWaitForTheBuildActsAsTheDeadline) {
  InstallWorld world;
  world.nix_already_installed();
  world.build_mode("gate");
  // Opening a FIFO blocks until the other side opens it too. The build therefore stops at each of
  // them until the test answers, which fixes the order without any sleeping.
  for (const char* fifo : {"started.fifo", "go.fifo"}) {
    ASSERT_EQ(::mkfifo((world.sandbox.home() / fifo).c_str(), 0600), 0);
  }
  auto o = world.options();
  o.timings.prefetch_deadline = 600s;  // waiting that out would fail this test's time limit
  logging::LogCapture logs;
  // Started directly and not through install(), which would block until the end event and leave no
  // chance to act while the build is running.
  ASSERT_TRUE(install_nix_stream(world.app, o).has_value());
  // The build runs; from now on children are reaped by the system.
  EXPECT_EQ(testing::read_file(world.sandbox.home() / "started.fifo"), "started\n");
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  // While SIGCHLD is ignored the system discards a child's exit status, and waiting for it fails
  // with error 10. This must happen after the build has started and before it may end, so it sits
  // between the two FIFOs.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  testing::write_file(world.sandbox.home() / "go.fifo", "go\n");
  ASSERT_TRUE(world.events->wait_for(kInstallEndEvent, 1, 60s));
  // The setting applies to the whole process, so it is restored only when no task can still be
  // waiting for a child.
  world.app.tasks().wait_idle();
  ::sigaction(SIGCHLD, &before, nullptr);
  // The build itself ended well, but with its status lost it is reported as a timeout. Arriving
  // within 60 s rules out that the deadline of 600 s was waited for.
  EXPECT_EQ(
      world.events->payloads(kInstallEndEvent).back(),
      R"({"ok":false,"code":-1,"error_type":"timeout","error":"Installation timed out after 5 minutes. Please try again."})");
  EXPECT_TRUE(logs.contains("[nix] darwin-rebuild prefetch wait failed: No child processes (os error 10)"));
}

TEST(NixInstall, ShutdownStopsAnInstallationThatWaitsForTheInstaller) {
  InstallWorld world;
  world.serve_package("pkg");  // the installer never installs Nix
  auto o = world.options();
  o.timings.installer_deadline = 600s;
  // Both times are far longer than the test may take, so it passes only if shutdown interrupts the
  // wait between two polls.
  o.timings.installer_poll = 60s;
  ASSERT_TRUE(install_nix_stream(world.app, o).has_value());
  // The third progress event is the one for waiting, after the first and last of the download.
  ASSERT_TRUE(world.events->wait_for(kInstallProgressEvent, 3, 60s));  // downloaded, now waiting
  logging::LogCapture logs;
  world.app.shutdown();
  EXPECT_TRUE(world.app.tasks().running().empty());
  EXPECT_TRUE(logs.contains("[nix] installation stopped: the application is shutting down"));
  // A stopped installation is neither a success nor a failure, so no end event is sent, but its
  // package is still removed.
  EXPECT_TRUE(world.events->payloads(kInstallEndEvent).empty());
  EXPECT_TRUE(world.downloads_empty());
  // The world's destructor calls shutdown() once more, so a second call has to be harmless.
  EXPECT_FALSE(install_nix_stream(world.app, o).has_value());  // nothing starts any more
}

}  // namespace
}  // namespace ravlin::system::nix
