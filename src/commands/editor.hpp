#pragma once
// The in-app editor's commands: read and write a file of the configuration
// repository by relative path, and start, feed and stop the Nix language
// server. Failures are answered as their plain texts (no command error
// line).

#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"

namespace ravlin::commands::editor {

// `editor_read_file`: the file's whole text.
Result<std::string> editor_read_file(const platform::AppHandle& app, std::string_view rel_path);
// `editor_write_file`: the content checked for its file type, then written
// (missing folders created).
Result<void> editor_write_file(const platform::AppHandle& app, std::string_view rel_path, std::string_view content);

// `lsp_start`, `lsp_send`, `lsp_stop`.
Result<void> lsp_start(const platform::AppHandle& app);
Result<void> lsp_send(const platform::AppHandle& app, std::string_view message);
Result<void> lsp_stop(const platform::AppHandle& app);

}  // namespace ravlin::commands::editor
