/*
 * Keeps a stored record of the folders a clean-up may delete, and of the entries an import left in
 * a folder that was there before. Every read and write of the record goes through update, which
 * holds one lock over the load, the change and the flush. Paths are compared with links resolved,
 * so a lookup resolves its argument first. The two queries, deletable and pending_fill, pass the
 * path through touchable before they look it up; they only answer what may go and remove nothing
 * themselves.
 */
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
  // Held by update from the load to the flush. It is not recursive, so a callback given to update
  // must not call update again.
  std::mutex mutex;
};

// Compares by components and does not rely on equal text. Callers pass a resolved path, and the
// recorded one was resolved when it was stored.
bool same_path(const fs::path& a, const fs::path& b) { return utils::path_components(a) == utils::path_components(b); }

// A file name may hold bytes that are not valid UTF-8, which JSON text cannot carry, so names are
// converted before they are stored.
std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

// Reads the record, lets `change` alter it and stores it when it answers true.
template <typename F>
Result<void> update(const platform::AppHandle& app, F&& change) {
  // Without the lock, two calls could load the same record and the later flush would drop the
  // change of the earlier one.
  std::lock_guard lock(app.state_or_emplace<RecordLock>()->mutex);
  observable::persistence::JsonFile file(TRY(env::app_data_file(app, kFileName)));
  CreatedConfigDirs record = TRY(observable::persistence::load_or_default<CreatedConfigDirs>(file));
  // An answer of false skips the write. The queries below use this to read the record under the
  // same lock.
  if (!change(record)) return {};
  return file.flush(wire::to_value(record));
}

// The folder `dir` names with links resolved, when a clean-up may touch it:
// `dir` is no link, resolves to a folder, and that folder is neither the home
// folder nor above it.
std::optional<fs::path> touchable(const fs::path& dir) {
  std::error_code ec;
  // Tested on the path as given, because resolving it would hide that its last part is a link.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return std::nullopt;
  // A resolved path holds no link; a path that does not resolve names no
  // folder to delete.
  fs::path real = paths::resolved(dir);
  // With an error code a missing path yields a status that is no directory instead of an
  // exception, so it ends here too.
  if (!real.is_absolute() || !fs::is_directory(fs::symlink_status(real, ec))) return std::nullopt;
  // The question is whether the home folder lies inside the candidate, not the reverse: with home
  // /Users/a, /Users is refused and /Users/a/cfg passes. An unknown home folder refuses
  // everything.
  if (const auto home = utils::home_dir(); !home || paths::lies_inside(*home, real)) return std::nullopt;
  return real;
}

}  // namespace

void record(const platform::AppHandle& app, const fs::path& dir) {
  const fs::path real = paths::resolved(dir);
  auto recorded = update(app, [&](CreatedConfigDirs& record) {
    // A folder already recorded answers false, so there are no duplicates and no needless write.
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
    // Removes each matching entry; a count of zero leaves the file as it is.
    return std::erase_if(record.dirs, [&](const std::string& known) { return same_path(fs::path(known), real); }) > 0;
  });
  if (!forgotten)
    logging::warn(config::kLogTarget, "Failed to forget the created folder {}: {}", text_of(real), forgotten.error());
}

std::optional<config::ImportTarget> deletable(const platform::AppHandle& app, const fs::path& dir) {
  const auto touched = touchable(dir);
  if (!touched) return std::nullopt;
  const fs::path& real = *touched;
  bool known = false;
  auto read = update(app, [&](CreatedConfigDirs& record) {
    for (const std::string& entry : record.dirs) known = known || same_path(fs::path(entry), real);
    return false;
  });
  // A record that cannot be read counts as not listing the folder, so the caller gets nothing to
  // delete.
  if (!read) {
    logging::warn(config::kLogTarget, "Failed to read the record of created folders: {}", read.error());
    return std::nullopt;
  }
  if (!known) return std::nullopt;
  // Hands back the resolved path and not the argument, so the clean-up works on the folder that
  // was checked.
  return config::ImportTarget{real, !config::is_canonical(app, real)};
}

void record_pending_fill(const platform::AppHandle& app, const fs::path& dir) {
  const fs::path real = paths::resolved(dir);
  shared_types::PendingImportFill fill{text_of(real), {}};
  std::error_code ec;
  // Lists the top level only; a subfolder is recorded by its name and stands for all it holds. An
  // error in opening or advancing ends the loop and stays in the error code.
  for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec))
    fill.entries.push_back(text_of(it->path().filename()));
  // After a listing error the partial list is dropped and update is not called, so an earlier
  // record stays in place.
  auto recorded = ec ? Result<void>(fail("failed to list its entries: {}", os_error_text(ec.value())))
                     : update(app, [&](CreatedConfigDirs& record) {
                         record.pending_fill = std::move(fill);
                         return true;
                       });
  if (!recorded)
    logging::warn(config::kLogTarget, "Failed to record what the import put into {}: {}", text_of(real),
                  recorded.error());
}

void forget_pending_fill(const platform::AppHandle& app) {
  auto forgotten = update(app, [](CreatedConfigDirs& record) {
    if (!record.pending_fill) return false;
    record.pending_fill.reset();
    return true;
  });
  if (!forgotten)
    logging::warn(config::kLogTarget, "Failed to forget what the pending import put into its folder: {}",
                  forgotten.error());
}

std::vector<fs::path> pending_fill(const platform::AppHandle& app, const fs::path& dir) {
  const auto real = touchable(dir);
  if (!real) return {};
  std::vector<fs::path> entries;
  auto read = update(app, [&](CreatedConfigDirs& record) {
    // A record made for another folder gives an empty list, not an error.
    if (!record.pending_fill || !same_path(fs::path(record.pending_fill->dir), *real)) return false;
    for (const std::string& name : record.pending_fill->entries) {
      // Only names of entries directly inside the folder.
      const fs::path entry(name);
      // Guards the join below: "a/b" and "/x" have a parent path and are skipped, as is "..",
      // which would name the folder above. For the folder /p, "a.nix" passes and becomes /p/a.nix.
      if (entry.has_parent_path() || name.empty() || name == "." || name == "..") continue;
      entries.push_back(*real / entry);
    }
    return false;
  });
  if (!read) {
    logging::warn(config::kLogTarget, "Failed to read the record of created folders: {}", read.error());
    return {};
  }
  return entries;
}

}  // namespace ravlin::commands::created_dirs
