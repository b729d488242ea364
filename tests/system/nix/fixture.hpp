#pragma once
// A private world for running Debian's nix offline: HOME and the XDG folders
// in a temporary folder, a nix.conf with no sandbox and no substituters,
// flakes in git repositories whose files are tracked (Nix sees nothing else),
// a folder for fake programs and the login shell's profile.
//
// The Nix search path is fixed on first use from the PATH of that moment, so
// tests that need fake programs on it call use_fake_bin() first. CTest runs
// every test in a process of its own.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::system::nix::test {

class NixSandbox {
 public:
  NixSandbox();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path fake_bin() const { return tmp_ / "bin"; }

  // Puts the fake-program folder first on this process's PATH.
  void use_fake_bin();
  // Writes an executable shell script into the fake-program folder.
  std::filesystem::path fake(const std::string& name, const std::string& body) const;
  // The login shell's ~/.bash_profile (read after /etc/profile, which sets a
  // PATH of its own that reaches the machine's real nix).
  void login_profile(const std::string& body) const;
  // A folder of links to the basic tools fake programs use (cat, cp, ...),
  // for login PATHs that must not reach the machine's real nix.
  std::filesystem::path tools() const;

  // A git repository `name` holding the files (path, contents), committed
  // (Nix sees only what git tracks).
  std::filesystem::path flake(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& files) const;

 private:
  testing::TempDir tmp_{"ravlin-nix"};
  testing::ScopedEnv env_;
};

// Runs git in the folder; throws when it fails.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A flake with no inputs whose darwinConfigurations hold the given Nix text
// (attribute definitions), with `mkSystem name` giving a trivial derivation.
std::string darwin_flake(const std::string& configurations);

// A flake with no inputs whose host "my-mac" builds a derivation from the
// `greeting` of the file settings.nix beside it (so an edit of that file
// changes what builds).
std::string greeting_flake();

}  // namespace ravlin::system::nix::test
