/*
 * A thin layer over the editor module: the file commands look up the repository root and pass it
 * on with the relative path, while the language server commands are forwarded directly.
 */
#include "commands/editor.hpp"

#include "editor/files.hpp"
#include "editor/lsp.hpp"
#include "state/config_dir.hpp"

namespace ravlin::commands::editor {

Result<std::string> editor_read_file(const platform::AppHandle& app, std::string_view rel_path) {
  // Asked for on each call and not kept here; when the lookup fails, its error is returned before
  // any file is read.
  const std::string root = TRY(state::config_dir::get_repo_root(app));
  return ravlin::editor::read_file_from_repo_root(root, rel_path);
}

Result<void> editor_write_file(const platform::AppHandle& app, std::string_view rel_path, std::string_view content) {
  const std::string root = TRY(state::config_dir::get_repo_root(app));
  return ravlin::editor::write_file_in_repo_root(root, rel_path, content);
}

Result<void> lsp_start(const platform::AppHandle& app) { return ravlin::editor::lsp::start(app); }

Result<void> lsp_send(const platform::AppHandle& app, std::string_view message) {
  return ravlin::editor::lsp::send(app, message);
}

Result<void> lsp_stop(const platform::AppHandle& app) { return ravlin::editor::lsp::stop(app); }

}  // namespace ravlin::commands::editor
