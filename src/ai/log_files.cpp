/*
 * Finds the log folder from a LogContext and appends lines to private files, opening and closing
 * the file for each line.
 */
#include "ai/log_files.hpp"

#include "os/files.hpp"
#include "utils/files.hpp"

namespace ravlin::ai::log_files {

namespace fs = std::filesystem;

Result<platform::UserFolders> LogContext::user_folders() const {
  if (folders) return *folders;
  return platform::UserFolders::from_environment();
}

fs::path ravlin_support_dir(const LogContext& context) { return platform::ravlin_support_dir(context.user_folders()); }

Result<void> create_log_dir(const fs::path& dir) { return utils::create_private_dirs(dir); }

Result<void> append_line(const fs::path& file, std::string_view line, bool create) {
  int flags = O_WRONLY | O_APPEND;
  if (create) flags |= O_CREAT;
  auto fd = TRY(os::open(file.c_str(), flags, 0600));
  TRY_VOID(os::write_all(fd.get(), line));
  // Closed by hand because some write errors show up only at close, and a destructor could not
  // return them to the caller.
  TRY_VOID(fd.close());
  return {};
}

}  // namespace ravlin::ai::log_files
