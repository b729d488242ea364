#pragma once
// The plain-text log each apply writes: what was applied, every line that
// Nix and the activation printed, the pipeline's own progress lines and the
// outcome. Logs stay in the user's Logs folder ("ravlin" inside it); the
// fix-with-AI action hands the end of the newest one to the agent.
//
// Layout: the header (start line, configuration directory, host attribute,
// this file's path, an empty line), the body of lines, then an end that
// depends on the outcome (the build-failure block or the completion footer;
// a preflight stop or an activation failure ends with its own step line).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/descriptor.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::rebuild::darwin {

// The log folder, created (mode 0700) with its missing parents. Fails with
// "HOME not set" when the user's folders are unknown, else with the
// system's error.
Result<std::filesystem::path> get_log_dir(const platform::AppHandle& app);

// The path in double quotes with quotes, backslashes and control characters
// escaped: how the log names itself and how the pipeline reports it.
std::string quoted_path(const std::filesystem::path& path);

// One apply's log file, written by the pipeline and both of its output
// readers: each write of a line or a block holds the file's lock, and a
// failed write is passed over (the apply goes on; the file may miss lines).
// Share it through std::shared_ptr; the file closes with the last owner.
class ApplyLog {
 public:
  // Creates "darwin-rebuild_<local start time %Y-%m-%d_%H-%M-%S>.log" in the
  // folder (mode 0600). When an apply of the same second left that name,
  // "-1", "-2", ... goes before ".log", so no earlier log is replaced.
  static Result<std::shared_ptr<ApplyLog>> create(const std::filesystem::path& dir,
                                                  std::chrono::system_clock::time_point started);
  ApplyLog(const ApplyLog&) = delete;
  ApplyLog& operator=(const ApplyLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The line followed by "\n".
  void write_line(std::string_view line);
  // The text as it is.
  void write(std::string_view block);

  // "=== darwin-rebuild started at <local %Y-%m-%d %H:%M:%S> ===", "Config
  // dir: ", "Host attr: ", "Log file: " (quoted) and an empty line.
  void write_header(std::chrono::system_clock::time_point started, std::string_view config_dir,
                    std::string_view host_attr);
  // After a failed build: an empty line, "=== nix build FAILED ===" and
  // "Exit code: <code>".
  void write_build_failed(int code);
  // After a successful activation: an empty line, "=== darwin-rebuild
  // completed ===", "Exit code: <code>", "Success: true", "Finished at:
  // <local time>" and "Log saved to: <quoted path>".
  void write_footer(int code, std::chrono::system_clock::time_point finished);

  // The whole file as written so far; an unreadable file reads as empty.
  std::string read_back() const;

 private:
  ApplyLog(std::filesystem::path path, os::Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  os::Descriptor fd_;
  std::mutex mutex_;
};

// The last `max_lines` lines of the newest apply log (by modification time;
// on equal times the first one listed), joined with "\n" without a final
// line feed. Nothing when there is no log folder or log, or when the newest
// log cannot be read as UTF-8 text.
std::optional<std::string> read_latest_rebuild_log_tail(const platform::AppHandle& app, std::size_t max_lines);

}  // namespace ravlin::rebuild::darwin
