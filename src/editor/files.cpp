/*
 * Opens and saves repository files by resolving the relative path against the repository root and
 * then working on the resolved path, while error messages keep the caller's spelling. A save
 * checks the path, then the .git rule, then the content, and only after that makes folders and
 * replaces the file.
 */
#include "editor/files.hpp"

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/file_ops/validate.hpp"
#include "tovik/walker/cache.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::editor {

namespace {

namespace fs = std::filesystem;
namespace file_ops = evolve::file_ops;

}  // namespace

Result<std::string> read_file_from_repo_root(const fs::path& repo_root, std::string_view rel_path) {
  auto resolved = file_ops::resolve_existing_path_in_dir(repo_root, rel_path);
  if (!resolved) return fail(std::move(resolved.error()));
  return file_ops::read_text_file(*resolved, rel_path);
}

Result<void> write_file_in_repo_root(const fs::path& repo_root, std::string_view rel_path, std::string_view content) {
  auto resolved = file_ops::resolve_path_in_dir_allow_create(repo_root, rel_path);
  if (!resolved) return fail(std::move(resolved.error()));
  // The resolved path, taken relative to the canonical root, and the path as given are both
  // tested. A root that cannot be canonicalized refuses the save as well.
  if (auto base = file_ops::canonicalize_base_dir(repo_root);
      !base || utils::reaches_git_folder(resolved->lexically_relative(*base)) ||
      utils::reaches_git_folder(fs::path(rel_path))) {
    return fail("Refusing to write {}: files inside the repository's .git folder are not edited", rel_path);
  }
  if (auto valid = file_ops::validate_file_content(rel_path, content, file_ops::Writer::Person, *resolved); !valid) {
    return fail(std::move(valid.error()));
  }

  const fs::path parent = resolved->parent_path();
  std::error_code ec;
  if (fs::symlink_status(parent, ec).type() == fs::file_type::not_found) {
    fs::create_directories(parent, ec);
    if (ec) return fail("Failed to create directories for {}: {}", rel_path, os_error_text(ec.value()));
  }
  // 0644 is for a file that does not exist yet.
  const int mode = utils::existing_mode(*resolved, 0644);
  if (auto written = utils::write_file_atomic(*resolved, content, mode); !written) {
    return fail("Failed to write {}: {}", rel_path, utils::system_error_text(written.error(), *resolved));
  }
  // Reached only after a successful write, so a failed save leaves the cache alone.
  tovik::walker::cache::invalidate_path(resolved->string());
  return {};
}

}  // namespace ravlin::editor
