/*
 * Builds a throwaway set of folders with a `sops` link and a scripted editor, and hands out an
 * environment whose variables lead a run into them. The constructor prepares the folders and
 * programs but no age key, so decrypt needs a run that has put one under the home folder first.
 * The editor leaves its notes in the record folder, which is why the search for plaintext passes
 * over it.
 */
#include "secret_world.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testing/run.hpp"

namespace ravlin::evolve::ensure_secret::testing {

namespace fs = std::filesystem;

SecretWorld::SecretWorld() {
  fs::create_directories(home());
  fs::create_directories(bin());
  fs::create_directories(tmp());
  fs::create_directories(record());
  fs::create_symlink(fs::path(RAVLIN_BINARY_DIR) / "tests/evolve/ensure_secret/fake_sops", bin() / "sops");
  // The notes are written before the mode is looked at, so a failing or hanging editor leaves them
  // too. With `exec`, sleep takes over the shell's process, so a signal to that process ends the
  // wait itself.
  ravlin::testing::write_script(bin(), "editor", R"sh(
stat -c %a "$1" > "$RECORD/mode"
printf '%s\n' "$1" > "$RECORD/path"
cp "$1" "$RECORD/seen-before-edit"
case "$EDITOR_MODE" in
  fail) exit 1 ;;
  hang) exec sleep 60 ;;
esac
printf 'token: %s\n' "$SECRET_VALUE" > "$1"
)sh");
}

WorkflowEnvironment SecretWorld::environment(const std::string& editor_mode, std::stop_token cancel) const {
  WorkflowEnvironment env;
  env.age.home = home();
  // The folder of fakes is left out here, so age is looked up in the system folders.
  env.age.search_path = "/usr/bin:/bin";
  env.process = {{"PATH", bin().string() + ":/usr/bin:/bin"},
                 {"HOME", home().string()},
                 {"TMPDIR", tmp().string()},
                 {"EDITOR", (bin() / "editor").string()},
                 {"RECORD", record().string()},
                 {"SECRET_VALUE", std::string(kPlaintext)},
                 {"EDITOR_MODE", editor_mode}};
  env.cancel = std::move(cancel);
  return env;
}

std::string SecretWorld::decrypt(const fs::path& file) const {
  YAML::Node doc = YAML::LoadFile(file.string());
  process::Command cmd("age", {"--decrypt", "-i", key_file().string()});
  cmd.stdin_data = doc["data"].as<std::string>();
  auto out = process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
  // EXPECT does not stop the caller, so a failed start still needs a value to return.
  return out ? out->stdout_text : "";
}

std::vector<std::string> SecretWorld::files_holding_plaintext() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // is_regular_file follows links, so links need their own test to be skipped.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (entry.path().parent_path() == record()) continue;  // what the test's own editor saw
    if (ravlin::testing::read_file(entry.path()).find(kPlaintext) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(repo_.path())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (ravlin::testing::read_file(entry.path()).find(kPlaintext) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace ravlin::evolve::ensure_secret::testing
