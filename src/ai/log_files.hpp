#pragma once
// Where the session transcripts and model-call records go, and the one way
// both append a line. They hold user content (requests, replies, file
// contents), so their folders are created 0700 and their files 0600.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::ai::log_files {

// What the log writers read from their surroundings: the time and the user's
// folders (found from the environment when not given).
struct LogContext {
  const utils::Clock* clock = &utils::real_clock();
  std::optional<Result<platform::UserFolders>> folders;

  Result<platform::UserFolders> user_folders() const;
};

// The folder "ravlin" in the user's Application Support folder, or "./ravlin"
// when that folder cannot be found.
std::filesystem::path ravlin_support_dir(const LogContext& context);

// Creates the folder and its missing parents (new ones 0700).
Result<void> create_log_dir(const std::filesystem::path& dir);

// Opens the file for appending (created 0600 when `create` and missing), writes
// the whole line and closes it. Errors carry the system's text.
Result<void> append_line(const std::filesystem::path& file, std::string_view line, bool create);

}  // namespace ravlin::ai::log_files
