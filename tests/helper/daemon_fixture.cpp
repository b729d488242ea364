/*
 * Runs the helper daemon's test build below a temporary folder, with scripts in place of launchctl
 * and nix-env that record how they were called. The constructor lays out the folders, fills
 * `config` and puts the client probe at the installed path; start() then writes that configuration
 * into the installed build, spawns it and waits for its socket. Probes run as separate processes
 * against that socket, and what happened is read back from files below the root. The temporary
 * folder must outlive the object.
 */
#include "helper/daemon_fixture.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "testing/run.hpp"
#include "testing/test_build.hpp"
#include "testing/wait.hpp"

namespace ravlin::testing {

namespace fs = std::filesystem;

bool running_as_root() { return ::geteuid() == 0; }

std::string current_user_name() {
  // An id without an account entry gives a null pointer, and the name falls back to root.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string current_group_name() {
  const group* gr = ::getgrgid(::getegid());
  return gr != nullptr ? gr->gr_name : "root";
}

HelperDaemon::HelperDaemon(const TempDir& tmp)
    : root(tmp.path()),
      app_dir(root / "Applications" / "ravlin.app" / "Contents" / "MacOS"),
      store(root / "store"),
      socket(root / "run" / "ravlin" / "helper.sock"),
      profile(root / "profiles" / "system"),
      sudoers(root / "sudoers.d" / "ravlin-activate-helper"),
      bin(root / "bin"),
      helper(root / "sbin" / "ravlin-helper"),
      installed_ravlin(app_dir / "ravlin"),
      installed_agent(app_dir / "ravlin-sync-agent"),
      log_file_(root / "helper.log") {
  // Other users (nobody) must reach the probe, the store and the scripts.
  ::chmod(root.c_str(), 0755);
  fs::create_directories(app_dir);
  fs::create_directories(store);
  fs::create_directories(profile.parent_path());
  fs::create_directories(bin);
  // Hands the program its environment as it got it, as launchctl does (a
  // shell would add variables of its own).
  write_file(bin / "launchctl",
             "#!/usr/bin/perl\n"
             "open(my $log, '>>', '" +
                 (root / "launchctl.log").string() +
                 "') or die; print $log \"@ARGV\\n\"; close $log;\n"
                 "if ($ARGV[0] eq 'asuser') { exec { $ARGV[2] } @ARGV[2 .. $#ARGV]; exit 127 }\n"
                 "if ($ARGV[0] eq 'print') { exit(-e '" +
                 (root / "loaded").string() +
                 "' ? 0 : 113) }\n"
                 "exit 64;\n",
             0755);
  // Each run overwrites both files, so they show the last call alone, while the launchctl log
  // grows with every call.
  write_script(bin, "nix-env",
               "echo \"$*\" > '" + (root / "nix-env.args").string() +
                   "'\n"
                   "env > '" +
                   (root / "nix-env.env").string() + "'\n");
  // The caller's own account and group are the defaults here, so that a plain probe is served;
  // tests change single entries before start().
  config = {
      {"store", store.string()},
      {"systemProfile", profile.string()},
      {"nixEnv", {(bin / "nix-env").string()}},
      {"launchctl", (bin / "launchctl").string()},
      {"socket", socket.string()},
      {"legacySudoers", sudoers.string()},
      {"clients", {installed_ravlin.string(), installed_agent.string()}},
      {"consoleUser", current_user_name()},
      {"adminGroup", current_group_name()},
      {"trustedFolder", root.string()},
      {"requestTimeLimitMs", 1000},
  };
  place_probe(installed_ravlin);
}

HelperDaemon::~HelperDaemon() { stop(); }

void HelperDaemon::start() {
  // Installed anew at each start, so a changed `config` takes effect after stop() and start().
  install_test_build("ravlin-helper-test", helper, config);
  // The socket of an earlier start would look like this one's.
  if (struct stat st{}; ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) fs::remove(socket);
  // The shell gets the helper as $0 and the log as $1, so neither path needs quoting. exec keeps
  // the process id, which makes child_->pid() the daemon itself for pause() and resume().
  // Appending keeps the log of earlier starts.
  process::Command command("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", helper.string(), log_file_.string()});
  auto child = process::Child::spawn(command, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  if (!child) throw std::runtime_error("cannot start the helper: " + child.error().full_message());
  child_.emplace(std::move(*child));
  // A freshly bound socket has a mode set by the umask, such as 0755 under 022, so its mere
  // existence does not yet count. lstat keeps a link at that path from counting.
  auto listening = [&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           ((st.st_mode & 0777) == 0600 || (st.st_mode & 0777) == 0660);
  };
  // A failed try_wait counts as still running.
  auto ended = [&] {
    auto status = child_->try_wait();
    return status && *status;
  };
  // Waiting for either outcome reports a daemon that dies at once without using up the 30 seconds.
  wait_for_change({socket.parent_path()}, [&] { return listening() || ended(); }, std::chrono::seconds(30),
                  {child_->pid()});
  if (listening()) return;
  if (ended()) throw std::runtime_error("the helper ended at start: " + log());
  throw std::runtime_error("the helper did not come up: " + log());
}

void HelperDaemon::stop() { child_.reset(); }

// The kernel still queues connections for a stopped process, so clients can connect but get no
// answer until resume().
void HelperDaemon::pause() const {
  if (!child_ || ::kill(child_->pid(), SIGSTOP) != 0) throw std::runtime_error("cannot stop the helper");
}

void HelperDaemon::resume() const {
  if (!child_ || ::kill(child_->pid(), SIGCONT) != 0) throw std::runtime_error("cannot let the helper go on");
}

std::string HelperDaemon::log() const {
  std::error_code ec;
  return fs::exists(log_file_, ec) ? read_file(log_file_) : std::string();
}

fs::path HelperDaemon::add_generation(const std::string& item, const std::string& body) const {
  const auto script = store / item / "activate";
  fs::create_directories(script.parent_path());
  write_file(script, "#!/bin/sh\n" + body, 0755);
  return script;
}

// A hard link shares owner and mode with the built probe, so a test that changes those puts a copy
// there first.
fs::path HelperDaemon::place_probe(const fs::path& where) const {
  place_file(RAVLIN_CLIENT_PROBE, where);
  return where;
}

Invocation as_nobody(const fs::path& program, const std::vector<std::string>& args, const process::Environment& env,
                     const process::Environment& extra_env) {
  Invocation run{"/usr/bin/setpriv",
                 {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups"},
                 env};
  // Variables such as LD_PRELOAD would also act on setpriv if they were in its environment. With
  // LD_PRELOAD=x.so the command becomes setpriv, its options, /usr/bin/env, LD_PRELOAD=x.so, then
  // the program and its arguments.
  if (!extra_env.empty()) {
    run.args.push_back("/usr/bin/env");
    for (const auto& [k, v] : extra_env) run.args.push_back(k + "=" + v);
  }
  run.args.push_back(program.string());
  run.args.insert(run.args.end(), args.begin(), args.end());
  return run;
}

Invocation HelperDaemon::probe_invocation(const std::vector<std::string>& args, bool nobody,
                                          std::optional<fs::path> program,
                                          const process::Environment& extra_env) const {
  const fs::path probe_path = program.value_or(installed_ravlin);
  // The socket goes in second place: {"activate", store, path} becomes activate, socket, store,
  // path. Empty `args` leave the socket alone.
  std::vector<std::string> argv;
  if (!args.empty()) argv.push_back(args.front());
  argv.push_back(socket.string());
  argv.insert(argv.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  auto env = base_environment(root);
  if (nobody) return as_nobody(probe_path, argv, env, extra_env);
  for (const auto& [k, v] : extra_env) env[k] = v;
  return Invocation{probe_path, argv, env};
}

// Blocks until the probe ends; while the daemon is paused, tests run probe_invocation() in the
// background instead.
process::Output HelperDaemon::probe(const std::vector<std::string>& args, bool nobody, std::optional<fs::path> program,
                                    const process::Environment& extra_env) const {
  const auto run = probe_invocation(args, nobody, std::move(program), extra_env);
  return run_program(run.program, run.args, run.env);
}

std::string HelperDaemon::launchctl_calls() const {
  std::error_code ec;
  const auto log = root / "launchctl.log";
  return fs::exists(log, ec) ? read_file(log) : std::string();
}

}  // namespace ravlin::testing
