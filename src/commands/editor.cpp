#include "commands/editor.hpp"

#include "editor/files.hpp"
#include "editor/lsp.hpp"
#include "state/config_dir.hpp"

namespace ravlin::commands::editor {

namespace {

// The error's top-level text, as the front end shows it.
template <typename T>
Outcome<T> plain(Result<T> result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Outcome<std::string> editor_read_file(const platform::AppHandle& app, std::string_view rel_path) {
  const std::string root = TRY(plain(state::config_dir::get_repo_root(app)));
  return plain(ravlin::editor::read_file_from_repo_root(root, rel_path));
}

Outcome<void> editor_write_file(const platform::AppHandle& app, std::string_view rel_path, std::string_view content) {
  const std::string root = TRY(plain(state::config_dir::get_repo_root(app)));
  return plain(ravlin::editor::write_file_in_repo_root(root, rel_path, content));
}

Outcome<void> lsp_start(const platform::AppHandle& app) { return plain(ravlin::editor::lsp::start(app)); }

Outcome<void> lsp_send(const platform::AppHandle& app, std::string_view message) {
  return plain(ravlin::editor::lsp::send(app, message));
}

Outcome<void> lsp_stop(const platform::AppHandle& app) { return plain(ravlin::editor::lsp::stop(app)); }

}  // namespace ravlin::commands::editor
