#pragma once
// The real root helper daemon (the test build of ravlin-helper) under a
// temporary root: its socket, store, system profile, legacy sudoers rule,
// a fake `launchctl` (asuser runs the rest of its command line with the
// environment it got, every call recorded) and a fake `nix-env` (records its arguments and environment),
// with the installed application's folder where its allowed clients live.
//
//   testing::TempDir tmp;
//   testing::HelperDaemon daemon(tmp);
//   daemon.add_generation("abc-darwin-system", "echo activated\n");
//   daemon.start();
//   auto out = daemon.probe({"status"});  // the client probe at the installed `ravlin` path

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::testing {

inline constexpr unsigned kNobody = 65534;

// A program to run: what to execute, its arguments and its environment.
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  process::Environment env;
};

// `program` run as the user nobody (through setpriv, without groups), with
// `extra_env` given to it alone.
Invocation as_nobody(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const process::Environment& env, const process::Environment& extra_env = {});

class HelperDaemon {
 public:
  explicit HelperDaemon(const TempDir& tmp);
  ~HelperDaemon();
  HelperDaemon(const HelperDaemon&) = delete;
  HelperDaemon& operator=(const HelperDaemon&) = delete;

  // The test build's configuration; change it before start().
  nlohmann::json config;

  // Starts the daemon and waits until its socket has its final mode.
  void start();
  void stop();
  // Stops the daemon's process where it is (connections wait in its queue,
  // as for a daemon that is slow to look at them), and lets it go on.
  void pause() const;
  void resume() const;
  // What the daemon printed on standard error so far.
  std::string log() const;

  // Creates store/<item>/activate with the shell script body (#!/bin/sh
  // added), executable; answers its path.
  std::filesystem::path add_generation(const std::string& item, const std::string& body) const;

  // The client probe placed at `where` (hard link).
  std::filesystem::path place_probe(const std::filesystem::path& where) const;
  // Runs a probe with the arguments after its mode and socket:
  // {"status"}, {"request", json}, {"activate", store, path}. `as_nobody`
  // runs it as the user nobody (`extra_env` then reaches the probe only, not
  // the program that switches users).
  process::Output probe(const std::vector<std::string>& args, bool as_nobody = false,
                        std::optional<std::filesystem::path> program = std::nullopt,
                        const process::Environment& extra_env = {}) const;
  // The program, arguments and environment that run such a probe, for a
  // test that runs it in the background.
  Invocation probe_invocation(const std::vector<std::string>& args, bool as_nobody = false,
                              std::optional<std::filesystem::path> program = std::nullopt,
                              const process::Environment& extra_env = {}) const;

  // The calls `launchctl` got, one line each ("" when none).
  std::string launchctl_calls() const;

  std::filesystem::path root, app_dir, store, socket, profile, sudoers, bin, helper;
  std::filesystem::path installed_ravlin, installed_agent;

 private:
  std::filesystem::path log_file_;
  std::optional<process::Child> child_;
};

// Whether this test process runs as root (switching users needs it, and so
// does the daemon: it reads what its callers run code from, and the
// installed clients keep their /proc entries from everyone but root).
bool running_as_root();

// The login name of this process's effective user, and the name of its
// group.
std::string current_user_name();
std::string current_group_name();

}  // namespace ravlin::testing
