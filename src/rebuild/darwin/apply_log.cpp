/*
 * Creates, fills and finds again the plain-text logs of applies. ApplyLog::create claims an unused
 * file name built from the start time. The header, line, failure and footer writers only format
 * text and pass it to write, the one method that takes the lock and uses the descriptor.
 * read_latest_rebuild_log_tail needs no ApplyLog: it scans the log folder for names with the same
 * prefix and suffix and reads the file that was modified last.
 */
#include "rebuild/darwin/apply_log.hpp"

#include <vector>

#include <fmt/format.h>

#include "os/files.hpp"
#include "platform/folders.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace ravlin::rebuild::darwin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogPrefix = "darwin-rebuild_";
constexpr std::string_view kLogSuffix = ".log";
// How many "-N" names are tried after the plain one before giving up.
constexpr int kMaxNameSuffix = 999;

std::string local_time(std::chrono::system_clock::time_point t) {
  return utils::local_time_text(t, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

Result<fs::path> get_log_dir(const platform::AppHandle& app) {
  auto folders = app.folders();
  if (!folders) return fail("HOME not set");
  fs::path dir = platform::logs_dir(*folders) / "ravlin";
  TRY_VOID(utils::create_private_dirs(dir));
  return dir;
}

std::string quoted_path(const fs::path& path) { return utils::debug_quoted(utils::to_valid_utf8(path.string())); }

Result<std::shared_ptr<ApplyLog>> ApplyLog::create(const fs::path& dir, std::chrono::system_clock::time_point started) {
  const std::string stem = std::string(kLogPrefix) + utils::local_time_text(started, "%Y-%m-%d_%H-%M-%S");
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    fs::path path = dir / (n == 0 ? stem + std::string(kLogSuffix) : fmt::format("{}-{}{}", stem, n, kLogSuffix));
    // O_EXCL makes the open fail with EEXIST when the name exists, so testing a name and claiming
    // it are one step and two applies cannot end up sharing a file.
    auto fd = os::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
    if (fd) return std::shared_ptr<ApplyLog>(new ApplyLog(std::move(path), std::move(*fd)));
    // Only a taken name is worth another try; an error such as a missing folder would come back
    // for each suffix, so it is returned at once.
    if (fd.error().code != EEXIST) return fail(Error::from_errno("", fd.error()));
  }
  return fail("every log name of this second is taken: {}", (dir / (stem + std::string(kLogSuffix))).string());
}

void ApplyLog::write(std::string_view block) {
  std::lock_guard lock(mutex_);
  // The file is a copy of the output the events carry; a failed write loses only the copy.
  (void)os::write_all(fd_.get(), block);
}

// The line feed is added before the single call to write, so a line and its end go out under one
// lock; with two calls another thread's text could come between them.
void ApplyLog::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

void ApplyLog::write_header(std::chrono::system_clock::time_point started, std::string_view config_dir,
                            std::string_view host_attr) {
  write(fmt::format("=== darwin-rebuild started at {} ===\nConfig dir: {}\nHost attr: {}\nLog file: {}\n\n",
                    local_time(started), config_dir, host_attr, quoted_path(path_)));
}

void ApplyLog::write_build_failed(int code) { write(fmt::format("\n=== nix build FAILED ===\nExit code: {}\n", code)); }

void ApplyLog::write_footer(int code, std::chrono::system_clock::time_point finished) {
  write(fmt::format(
      "\n=== darwin-rebuild completed ===\nExit code: {}\nSuccess: true\nFinished at: {}\nLog saved to: {}\n", code,
      local_time(finished), quoted_path(path_)));
}

std::string ApplyLog::read_back() const {
  // Reads through the path because the descriptor was opened for writing only.
  auto text = utils::read_file(path_);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> read_latest_rebuild_log_tail(const platform::AppHandle& app, std::size_t max_lines) {
  auto dir = get_log_dir(app);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  struct timespec newest_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still leaves the newest log found so far usable.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!utils::is_valid_utf8(name) || !name.starts_with(kLogPrefix) || !name.ends_with(kLogSuffix)) continue;
    const auto st = os::lstat(it->path().c_str());
    // An entry that vanished since it was listed is passed over.
    if (!st) continue;
    const struct timespec t = os::modification_time(*st);
    // Seconds decide first and nanoseconds only on a tie: 100 s + 5 ns beats 100 s + 3 ns.
    const bool later = !newest || t.tv_sec > newest_time.tv_sec ||
                       (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec);
    if (later) {
      newest = it->path();
      newest_time = t;
    }
  }
  if (!newest) return std::nullopt;
  auto text = utils::read_file(*newest);
  if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
  return utils::last_lines(*text, max_lines, utils::CarriageReturn::BeforeLineFeed);
}

}  // namespace ravlin::rebuild::darwin
