#pragma once
// Only for the test builds of `ravlin`, `ravlin-helper` and
// `ravlin-sync-agent` (compiled with RAVLIN_TEST_BUILD): their fixed system
// paths come from a JSON file beside the executable, "<executable>.test.json",
// so that tests never touch the real socket, store, profile, sudoers folder
// or `launchctl`. Release builds never include this file and keep the fixed
// paths; no build reads an environment variable for them.
//
//   {"store": "/tmp/t/store", "systemProfile": "/tmp/t/profile", "nixEnv": ["/tmp/t/nix-env"],
//    "launchctl": "/tmp/t/bin/launchctl", "socket": "/tmp/t/run/helper.sock",
//    "legacySudoers": "/tmp/t/sudoers.d/x", "clients": ["/tmp/t/App/ravlin"],
//    "consoleUser": "root" (null: the probe fails), "requestTimeLimitMs": 1000,
//    "trustedFolder": "/tmp/t", "adminGroup": "staff", "connectionLimit": 8,
//    "processDescriptors": false (callers held by /proc and start time only)}
//
// A missing key keeps the release value, except that the test builds refuse
// to run without the file at all.

#if !defined(RAVLIN_TEST_BUILD)
#error "test_build_config.hpp belongs to the test builds only"
#endif

#include <filesystem>

#include "platform/executable.hpp"
#include "privileged_helper/helper_runtime.hpp"
#include "privileged_helper/root_activation.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::privileged_helper::test_build {

struct Config {
  wire::Value json;

  static Result<Config> load() {
    const auto exe = TRY(platform::current_executable());
    const auto file = std::filesystem::path(exe.string() + ".test.json");
    const auto text = TRY_CTX(utils::read_file(file), "test build: cannot read " + file.string());
    return Config{TRY_CTX(wire::parse(text), "test build: cannot parse " + file.string())};
  }

  helper_runtime::SystemPaths paths() const {
    helper_runtime::SystemPaths p;
    set(p.store, "store");
    set(p.system_profile, "systemProfile");
    set(p.launchctl, "launchctl");
    set(p.socket, "socket");
    if (json.contains("nixEnv")) {
      p.nix_env.clear();
      for (const auto& e : json["nixEnv"]) p.nix_env.emplace_back(e.get<std::string>());
    }
    return p;
  }

  helper_runtime::DaemonConfig daemon() const {
    auto config = helper_runtime::DaemonConfig::installed();
    config.paths = paths();
    set(config.legacy_sudoers, "legacySudoers");
    if (json.contains("clients")) {
      config.clients.clear();
      for (const auto& c : json["clients"]) config.clients.emplace_back(c.get<std::string>());
    }
    if (json.contains("consoleUser")) {
      const auto& user = json["consoleUser"];
      if (user.is_null())
        config.console_user = []() -> Result<std::string> { return fail("console user probe failed"); };
      else config.console_user = [name = user.get<std::string>()]() -> Result<std::string> { return name; };
    }
    if (json.contains("requestTimeLimitMs"))
      config.request_time_limit = std::chrono::milliseconds(json["requestTimeLimitMs"].get<long>());
    set(config.trusted_folder, "trustedFolder");
    if (json.contains("adminGroup")) config.admin_group = json["adminGroup"].get<std::string>();
    if (json.contains("connectionLimit")) config.connection_limit = json["connectionLimit"].get<std::size_t>();
    if (json.contains("processDescriptors") && !json["processDescriptors"].get<bool>())
      config.process_descriptors = platform::ProcessDescriptors::Never;
    return config;
  }

  root_activation::Options root_activation() const {
    root_activation::Options options;
    options.paths = paths();
    set(options.legacy_sudoers, "legacySudoers");
    return options;
  }

 private:
  void set(std::filesystem::path& target, const char* key) const {
    if (json.contains(key)) target = json[key].get<std::string>();
  }
};

}  // namespace ravlin::privileged_helper::test_build
