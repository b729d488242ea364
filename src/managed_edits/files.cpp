/*
 * Gives the app-made edits path confinement, a presence check and atomic writes on top of shared
 * file helpers. Callers resolve a path with inside first, because the writing functions take their
 * path as given.
 */
#include "managed_edits/files.hpp"

#include "evolve/file_ops/file_ops.hpp"
#include "utils/files.hpp"

namespace ravlin::managed_edits::files {

Result<std::filesystem::path> inside(const std::filesystem::path& dir, std::string_view relative) {
  return evolve::file_ops::resolve_path_in_dir_allow_create(dir, relative);
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling one counts as present; a failed lookup counts as
  // absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Result<void> write_in_place(const std::filesystem::path& file, std::string_view text) {
  return utils::write_file_atomic(file, text, utils::existing_mode(file, 0644));
}

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        Error(os_error_text(ec.value())).add_context(fmt::format("failed to create directory '{}'", folder.string())));
  }
  return {};
}

}  // namespace ravlin::managed_edits::files
