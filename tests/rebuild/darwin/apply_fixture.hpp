/*
 * Sets up everything in the constructor, after which a test steers the fakes through files under
 * the temporary root. The scripts read those files each time they run, so a test can change the
 * next build, evaluation or prompt without rebuilding the world. A run goes from the fake build's
 * out-link to the prompt, which starts the test build in root mode, which in turn runs the
 * generation's script. What happened is read back from the argument files, the prompt log and the
 * recorded events. The destructor shuts the application down while the folder still exists.
 */
#pragma once
// An apply under a temporary root: the application's folders, a
// configuration repository, a fake `nix` (its build links the out-link into
// the temporary store and prints what the test wrote into nix.out, nix.err,
// exiting with nix.code; its evaluations print etc.json, xdg.json and
// apps.json), a fake `osascript` that runs the root re-run's command line as
// the administrator prompt would (or answers like a cancelled prompt when
// "cancel" exists), and the test build of `ravlin` as the program it re-runs
// in root-activation mode, with its system paths under the same root.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "platform/events.hpp"
#include "platform/service_management.hpp"
#include "privileged_helper/service.hpp"
#include "rebuild/darwin/apply.hpp"
#include "shared_types/system_status.hpp"
#include "system/preflight_paths.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_build.hpp"

namespace ravlin::testing {

// The order of the members matters: the paths are computed from tmp, so it must come first, and
// being first it is also destroyed last.
struct ApplyWorld {
  TempDir tmp{"ravlin-apply"};
  ScopedEnv env;
  std::filesystem::path bin = tmp / "bin";
  std::filesystem::path store = tmp / "store";
  std::filesystem::path etc = tmp / "etc";
  std::filesystem::path config = tmp / "config";
  std::filesystem::path program = tmp / "app" / "ravlin";
  std::filesystem::path socket = tmp / "helper.sock";
  std::shared_ptr<platform::ServiceManagement> services = std::make_shared<platform::ServiceManagement>(
      tmp / "service-management.json");
  platform::AppHandle app;
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();

  ApplyWorld() : app(platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")})) {
    const char* path = std::getenv("PATH");
    // The fakes' folder goes in front, so `nix` and the others are found there first, while git,
    // perl and the shell tools still come from the real PATH.
    env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // Values from the machine that runs the tests would otherwise reach the apply. An agent
    // socket, for one, adds an option to the root command line.
    env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SSH_AUTH_SOCK", "NIX_CONFIG"});
    env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string());
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(etc);
    // Needs the config folder made above, as git runs inside it.
    run_git({"init", "-q"});
    // The arguments are saved before the loop shifts them away in search of --out-link. Missing
    // files mean no output and code 0. The link is made only for code 0, so after nix_prints("",
    // "boom", 101) the build prints boom to stderr, exits with 101 and leaves the out-link as it
    // was. `ln -n` replaces a link to a folder instead of making a new link inside that folder. An
    // evaluation without its file prints an empty object or list.
    write_script(bin, "nix",
                 "t='" + tmp.path().string() +
                     "'\n"
                     "case \"$1\" in\n"
                     "build)\n"
                     "  printf '%s\\n' \"$@\" > \"$t/nix.args\"\n"
                     "  while [ $# -gt 0 ]; do [ \"$1\" = --out-link ] && link=$2; shift; done\n"
                     "  [ -f \"$t/nix.out\" ] && cat \"$t/nix.out\"\n"
                     "  [ -f \"$t/nix.err\" ] && cat \"$t/nix.err\" >&2\n"
                     "  code=$(cat \"$t/nix.code\" 2>/dev/null || echo 0)\n"
                     "  [ \"$code\" = 0 ] && ln -sfn \"$(cat \"$t/nix.target\")\" \"$link\"\n"
                     "  exit \"$code\" ;;\n"
                     "eval)\n"
                     "  case \"$*\" in\n"
                     "  *environment.etc*) f=etc.json; d='{}' ;;\n"
                     "  *configFile*) f=xdg.json; d='[]' ;;\n"
                     "  *copyApps*) f=apps.json; d='[]' ;;\n"
                     "  esac\n"
                     "  if [ -f \"$t/$f\" ]; then cat \"$t/$f\"; else echo \"$d\"; fi ;;\n"
                     "esac\n");
    // The script text is logged before anything else, so a cancelled prompt is logged too. The
    // perl pattern must match the whole text, and it undoes one level of backslashes as
    // AppleScript would; other text ends with exit code 2. A failing command is reported the way
    // osascript does: stderr "boom" with code 3 becomes "execution error: boom (3)" and exit code
    // 1, so the real code survives only in the text.
    write_script(
        bin, "osascript",
        "t='" + tmp.path().string() +
            "'\n"
            "printf '%s\\n' \"$2\" >> \"$t/osascript.log\"\n"
            "if [ -e \"$t/cancel\" ]; then echo 'execution error: User canceled. (-128)' >&2; exit 1; fi\n"
            "cmd=$(printf '%s' \"$2\" | perl -0777 -ne "
            "'if (/\\Ado shell script \"((?:[^\"\\\\]|\\\\.)*)\" with administrator privileges\\z/s) "
            "{ (my $c = $1) =~ s/\\\\(.)/$1/gs; print $c } else { exit 3 }') || exit 2\n"
            "sh -c \"$cmd\" 2> \"$t/osascript.err\"\n"
            "rc=$?\n"
            "if [ $rc -ne 0 ]; then echo \"execution error: $(cat \"$t/osascript.err\") ($rc)\" >&2; exit 1; fi\n");
    // Drops "asuser" and the user id and runs the rest as the current user. Other subcommands fail
    // with 64, so an unexpected call is noticed.
    write_script(bin, "launchctl", "[ \"$1\" = asuser ] || exit 64\nshift 2\nexec \"$@\"\n");
    // The file is overwritten by each call and holds only the last one, whereas the prompt log
    // grows.
    write_script(bin, "nix-env", "printf '%s\\n' \"$@\" > '" + (tmp / "nix-env.args").string() + "'\n");
    // Points the re-run program at the fakes and at paths under the temporary root, so root mode
    // leaves the machine's own profile and sudoers alone.
    install_test_build("ravlin-test", program,
                       {{"store", store.string()},
                        {"systemProfile", (tmp / "profiles/system").string()},
                        {"nixEnv", {(bin / "nix-env").string()}},
                        {"launchctl", (bin / "launchctl").string()},
                        {"legacySudoers", (tmp / "sudoers.d/ravlin-activate-temp").string()}});
    generation("abc-darwin-system", "echo activating system\necho setting up /etc\n");
    // By default a build succeeds and links to this generation. Tests that need another one change
    // the target before they apply.
    set_build_target(store / "abc-darwin-system");
    // The apply takes its host from the application, so this is where the fake prompt and the
    // temporary store come in. The service status is left unset; a test that wants the helper must
    // set it.
    app.manage(std::make_shared<rebuild::darwin::ActivationHost>(
        rebuild::darwin::ActivationHost{.service = {services, socket, &app.tasks()},
                                        .osascript = bin / "osascript",
                                        .executable = program,
                                        .store = store,
                                        .uid = 65534}));  // root mode activates for a user other than root
    // The checks before an apply look in this folder instead of the real /etc.
    app.manage(std::make_shared<system::PreflightPaths>(system::PreflightPaths{.etc = etc, .touch = "/usr/bin/touch"}));
    app.manage(std::make_shared<observable::Observable<shared_types::RebuildStatus>>(
        observable::Observable<shared_types::RebuildStatus>(shared_types::RebuildStatus{})
            .emit_to(app, "rebuild_status_changed")));
    app.listen(events);
  }
  ~ApplyWorld() { app.shutdown(); }

  // ASSERT_TRUE returns only from this function, so a failed git command marks the test as failed
  // but does not stop its caller. It also requires the function to return void.
  void run_git(const std::vector<std::string>& args) {
    process::Command git("git", args);
    git.cwd = config;
    auto out = process::run(git);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
  }

  // Writes an executable script and returns its path. The same item name overwrites the earlier
  // script, and the build target is not changed.
  std::filesystem::path generation(const std::string& item, const std::string& body) {
    const auto script = store / item / "activate";
    write_file(script, "#!/bin/sh\n" + body, 0755);
    return script;
  }
  void set_build_target(const std::filesystem::path& target) { write_file(tmp / "nix.target", target.string()); }
  // Sets all three files at once, so nothing is left from an earlier call. The values stay in
  // force for later builds until they are set again.
  void nix_prints(const std::string& out, const std::string& err, int code) {
    write_file(tmp / "nix.out", out);
    write_file(tmp / "nix.err", err);
    write_file(tmp / "nix.code", std::to_string(code));
  }
  std::filesystem::path out_link() const { return tmp / "home/.local/share/ravlin/apply-result"; }
  std::filesystem::path log_dir() const { return tmp / "home/.local/state/ravlin"; }
  // An empty result means that the prompt was not called, since the log is made by its first call.
  std::string osascript_calls() const {
    std::error_code ec;
    return std::filesystem::exists(tmp / "osascript.log", ec) ? tmp.read("osascript.log") : "";
  }
  // The chunks of "darwin:apply:data", concatenated.
  std::string chunks() const {
    // The chunks are joined in the order in which they were recorded, so a test can look for text
    // without knowing how it was split into events.
    std::string all;
    for (const auto& p : events->payloads(rebuild::darwin::kApplyDataEvent))
      all += nlohmann::json::parse(p).at("chunk").get<std::string>();
    return all;
  }
};

}  // namespace ravlin::testing
