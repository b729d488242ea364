#include "commands/created_dirs.hpp"

#include <mutex>
#include <system_error>

#include "commands/paths.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "observable/persistence.hpp"
#include "shared_types/onboarding.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::commands::created_dirs {

namespace {

namespace fs = std::filesystem;
using shared_types::CreatedConfigDirs;

// One read-change-write of the record at a time in an application.
struct RecordLock {
  std::mutex mutex;
};

bool same_path(const fs::path& a, const fs::path& b) { return utils::path_components(a) == utils::path_components(b); }

std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

// Reads the record, lets `change` alter it and stores it when it answers true.
template <typename F>
Result<void> update(const platform::AppHandle& app, F&& change) {
  std::lock_guard lock(app.state_or_emplace<RecordLock>()->mutex);
  observable::persistence::JsonFile file(TRY(env::app_data_file(app, kFileName)));
  CreatedConfigDirs record = TRY(observable::persistence::load_or_default<CreatedConfigDirs>(file));
  if (!change(record)) return {};
  return file.flush(wire::to_value(record));
}

}  // namespace

void record(const platform::AppHandle& app, const fs::path& dir) {
  const fs::path real = paths::resolved(dir);
  auto recorded = update(app, [&](CreatedConfigDirs& record) {
    for (const std::string& known : record.dirs)
      if (same_path(fs::path(known), real)) return false;
    record.dirs.push_back(text_of(real));
    return true;
  });
  if (!recorded)
    logging::warn(config::kLogTarget, "Failed to record {} as a folder this application created: {}", text_of(real),
                  recorded.error());
}

void forget(const platform::AppHandle& app, const fs::path& dir) {
  const fs::path real = paths::resolved(dir);
  auto forgotten = update(app, [&](CreatedConfigDirs& record) {
    return std::erase_if(record.dirs, [&](const std::string& known) { return same_path(fs::path(known), real); }) > 0;
  });
  if (!forgotten)
    logging::warn(config::kLogTarget, "Failed to forget the created folder {}: {}", text_of(real), forgotten.error());
}

std::optional<config::ImportTarget> deletable(const platform::AppHandle& app, const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return std::nullopt;
  // A resolved path holds no link; a path that does not resolve names no
  // folder to delete.
  const fs::path real = paths::resolved(dir);
  if (!real.is_absolute() || !fs::is_directory(fs::symlink_status(real, ec))) return std::nullopt;
  if (const auto home = utils::home_dir(); !home || paths::lies_inside(*home, real)) return std::nullopt;
  bool known = false;
  auto read = update(app, [&](CreatedConfigDirs& record) {
    for (const std::string& entry : record.dirs) known = known || same_path(fs::path(entry), real);
    return false;
  });
  if (!read) {
    logging::warn(config::kLogTarget, "Failed to read the record of created folders: {}", read.error());
    return std::nullopt;
  }
  if (!known) return std::nullopt;
  return config::ImportTarget{real, !config::is_canonical(app, real)};
}

}  // namespace ravlin::commands::created_dirs
