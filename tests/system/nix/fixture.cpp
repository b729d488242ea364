/*
 * Builds the temporary world the Nix tests run in. The constructor redirects this process's
 * environment into the temporary folder, and the other methods add scripts, a shell profile, tool
 * links or a committed flake below it. The free functions give the flake texts and run git,
 * turning a failure into an exception so that a broken setup stops a test early.
 */
#include "system/nix/fixture.hpp"

#include <cstdlib>
#include <stdexcept>

#include "process/process.hpp"
#include "testing/offline_nix.hpp"
#include "testing/run.hpp"

namespace ravlin::system::nix::test {

NixSandbox::NixSandbox() {
  std::filesystem::create_directories(fake_bin());
  for (const auto& [name, value] : testing::offline_nix_variables(home())) env_.set(name, value);
  // These could carry the machine's own setup into a test: the first two configure Nix, and the
  // last two name files that shells read when they start.
  env_.unset_all({"NIX_CONFIG", "NIX_PATH", "BASH_ENV", "ENV"});
}

void NixSandbox::use_fake_bin() {
  const char* path = std::getenv("PATH");
  // The old PATH stays behind the fake folder, so programs without a fake are still found.
  env_.set("PATH", fake_bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

std::filesystem::path NixSandbox::fake(const std::string& name, const std::string& body) const {
  return testing::write_script(fake_bin(), name, body);
}

void NixSandbox::login_profile(const std::string& body) const { testing::write_file(home() / ".bash_profile", body); }

std::filesystem::path NixSandbox::tools() const {
  const auto dir = tmp_ / "tools";
  // The folder's existence means the links were made by an earlier call; creating a link a second
  // time would throw.
  if (std::filesystem::exists(dir)) return dir;
  std::filesystem::create_directories(dir);
  for (const char* tool : {"cat", "cp", "sleep", "stat", "dirname", "basename", "mkdir", "touch", "rm", "chmod"}) {
    // Searches fixed system folders instead of the PATH, so a fake program of the same name is
    // never linked by mistake.
    auto found = process::find_program(tool, "/usr/bin:/bin");
    if (!found) throw std::runtime_error(std::string("tool not found: ") + tool);
    std::filesystem::create_symlink(*found, dir / tool);
  }
  return dir;
}

std::filesystem::path NixSandbox::flake(const std::string& name,
                                        const std::vector<std::pair<std::string, std::string>>& files) const {
  const auto dir = tmp_ / name;
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  for (const auto& [path, contents] : files) testing::write_file(dir / path, contents);
  git(dir, {"add", "-A"});
  // Committed, so that Nix does not warn about a dirty tree on every run.
  git(dir, {"-c", "user.name=test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "flake"});
  return dir;
}

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Command command("git", args);
  command.cwd = dir;
  auto out = process::run(command);
  // Covers both a git that could not be run, which has only an error, and one that ran and failed,
  // whose stderr is the useful part.
  if (!out || !out->status.success())
    throw std::runtime_error("git failed: " + (out ? out->stderr_text : out.error().message()));
  return out->stdout_text;
}

// The text lands inside the braces of `darwinConfigurations`, so each definition in it must end
// with a semicolon. The derivation needs only /bin/sh and no inputs, which lets it build offline.
std::string darwin_flake(const std::string& configurations) {
  return R"({
  outputs = { self }: let
    mkSystem = name: derivation {
      name = "darwin-system-${name}";
      system = "x86_64-linux";
      builder = "/bin/sh";
      args = [ "-c" "echo ${name} > $out" ];
    };
  in {
    darwinConfigurations = {
)" + configurations +
         R"(
    };
  };
}
)";
}

// The caller must add settings.nix to the flake's files. The greeting becomes part of the
// builder's arguments, so editing it gives a different derivation.
std::string greeting_flake() {
  return R"({
  outputs = { self }: let
    settings = import ./settings.nix;
    mkSystem = name: derivation {
      name = "darwin-system-${name}";
      system = "x86_64-linux";
      builder = "/bin/sh";
      args = [ "-c" "echo ${settings.greeting} > $out" ];
    };
  in {
    darwinConfigurations."my-mac" = { system = mkSystem "mac"; };
  };
}
)";
}

}  // namespace ravlin::system::nix::test
