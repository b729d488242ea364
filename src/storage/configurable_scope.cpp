/*
 * Builds the path of the repository settings file and prepares its folder before a save, adding an
 * explanatory README when there is none. Only a failure to create the folder is reported.
 */
#include "storage/configurable_scope.hpp"

#include <system_error>

#include <fmt/format.h>

#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::storage::configurable_scope {

namespace fs = std::filesystem;

// The text is a format string with one placeholder for the repository address, so a literal brace
// added here must be doubled.
std::string readme_text() {
  return fmt::format(
      "# .ravlin\n"
      "\n"
      "This directory is managed by [ravlin]({}).\n"
      "\n"
      "`settings.json` holds user preferences that should follow you across machines\n"
      "\u2014 things like agent iteration limits, default model, and confirmation\n"
      "behavior. The file is plain JSON; ravlin reads it on the next agent run.\n"
      "\n"
      "Per-device settings (developer mode, pinned version, update channel, model\n"
      "cache) intentionally live elsewhere in your OS app data directory and are\n"
      "**not** synced here.\n"
      "\n"
      "If you'd rather not commit these settings, add `.ravlin/` to your\n"
      "`.gitignore`. Removing the file is harmless \u2014 ravlin will recreate it with\n"
      "defaults on next launch.\n",
      kSourceRepositoryUrl);
}

std::string repo_store_path_for_config_dir(const fs::path& config_dir) {
  return utils::to_valid_utf8((config_dir / ".ravlin" / "settings.json").string());
}

Result<void> ensure_repo_store_dir_for_path(const fs::path& settings_path) {
  const fs::path dir = settings_path.parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(os_error_text(ec.value())));
  const fs::path readme = dir / "README.md";
  // lstat looks at the entry itself, so even a dangling link named README.md counts as present and
  // is left alone.
  if (!os::lstat(readme.c_str())) {
    // A README is documentation only: failing to write it must not stop the
    // settings from being saved.
    (void)utils::write_file_atomic(readme, readme_text(), 0644);
  }
  return {};
}

}  // namespace ravlin::storage::configurable_scope
