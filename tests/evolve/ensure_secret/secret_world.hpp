#pragma once
// A repository, a home folder and a folder of programs for the secret
// workflow: the fake `sops` (which encrypts with the real `age`) and an
// editor script that writes a known plaintext, records how it was called
// and can fail or hang instead.

#include <filesystem>
#include <string>

#include "evolve/ensure_secret/workflow.hpp"
#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::ensure_secret::testing {

// The value the editor types; no output of the program may hold it.
inline constexpr std::string_view kPlaintext = "s3cr3t-plaintext-value-8472";

class SecretWorld {
 public:
  SecretWorld();

  const std::filesystem::path& root() const { return repo_.path(); }
  const git::testing::GitRepo& repo() const { return repo_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  std::filesystem::path record() const { return dir_ / "record"; }

  // The environment of a run: HOME, PATH with the fakes first, TMPDIR,
  // EDITOR; `editor_mode` "fail" or "hang" changes the editor.
  WorkflowEnvironment environment(const std::string& editor_mode = "", std::stop_token cancel = {}) const;

  // The decrypted content of an encrypted secret file (through real age).
  std::string decrypt(const std::filesystem::path& file) const;

  // The age key file made for the home folder.
  std::filesystem::path key_file() const { return home() / ".config/sops/age/keys.txt"; }

  // Every file below the folders of this world whose bytes hold the
  // plaintext, except the decryptions of this test itself.
  std::vector<std::string> files_holding_plaintext() const;

 private:
  ravlin::testing::TempDir dir_{"secret-world"};
  git::testing::GitRepo repo_;
};

}  // namespace ravlin::evolve::ensure_secret::testing
