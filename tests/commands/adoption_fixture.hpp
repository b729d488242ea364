#pragma once
// A configured Mac for the adoption commands and procedures: Debian's nix
// offline with a flake of one host ("my.host") as the configuration
// directory, a fake `brew` (git and wget installed on request, firefox as a
// cask), a real history database and a fake summary model on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/harness.hpp"
#include "system/nix/fixture.hpp"
#include "testing/scripted_server.hpp"

namespace ravlin::commands::test {

struct Mac {
  system::nix::test::NixSandbox sandbox;
  CommandHarness h;
  std::filesystem::path config;
  std::unique_ptr<ravlin::testing::ScriptedServer> model;

  explicit Mac(bool with_host = true);
  std::string git(const std::vector<std::string>& args) const;
  std::string sql(const std::string& query) const;
  std::string read(const std::string& rel) const;
};

}  // namespace ravlin::commands::test
