/*
 * Chooses, fills, activates and discards the directories that hold a configuration. An import
 * first gets a checked target from `prepare_import_target`; once filled, its flakes are searched
 * and either one directory becomes active or the import is left pending until the user picks one.
 * Deletion is guarded throughout by the records in `created_dirs`, the stored preferences and the
 * onboarding facts, which together tell which folders the application made and which are still
 * provisional. Records are therefore written when a folder is made and dropped only when it is
 * discarded or settled.
 */
#include "commands/config.hpp"

#include <system_error>
#include <vector>

#include "bootstrap/default_config.hpp"
#include "bootstrap/discover.hpp"
#include "bootstrap/import.hpp"
#include "commands/created_dirs.hpp"
#include "commands/helpers.hpp"
#include "commands/onboarding.hpp"
#include "commands/paths.hpp"
#include "logging/log.hpp"
#include "state/config_dir.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "storage/canonical_config.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::config {

namespace fs = std::filesystem;
using paths::lies_inside;
using paths::lies_inside_lexically;
using paths::resolved;
using paths::same_directory;
using utils::path_components;

namespace {

// Bytes that are not valid UTF-8 are replaced, so the text suits messages and stored settings but
// may not name the same file in such a case.
std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

std::string system_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Links are followed, and a path that cannot be examined counts as no directory.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A link whose target is gone counts as missing, because exists follows links.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The root of the provisional tree to wipe, with the current state.
std::optional<fs::path> provisional_root(const platform::AppHandle& app, bool consider_build) {
  // Unless both records can be read there is no root to wipe: deleting on partial knowledge could
  // hit a folder in use.
  auto prefs = state::preferences::try_read(app);
  auto onboarding = state::onboarding::try_read(app);
  if (!prefs || !onboarding) return std::nullopt;
  std::optional<fs::path> config_dir;
  if (prefs->config_dir) config_dir = fs::path(*prefs->config_dir);
  // With consider_build false the build time is hidden from the decision. The cascade does so
  // because it has already returned if there was a build; release_provisional_target passes true
  // because it makes no such check.
  return onboarding::provisional_root_to_wipe(onboarding->provisional_config_dir, config_dir,
                                              consider_build && onboarding->last_build_at.has_value());
}

}  // namespace

fs::path canonical_dir(const platform::AppHandle& app) { return state::config_dir::canonical_options(app).dir; }

bool is_canonical(const platform::AppHandle& app, const fs::path& path) {
  return storage::canonical_config::is_canonical_config_path(path, canonical_dir(app));
}

Result<fs::path> resolve_import_target(const platform::AppHandle& app, std::optional<std::string_view> requested) {
  const std::string_view trimmed = requested ? utils::trim_unicode(*requested) : std::string_view{};
  // No request and one of blanks alone both mean the canonical directory.
  if (trimmed.empty()) return canonical_dir(app);
  // A slash or a leading tilde marks a path; anything else is a folder name under the home
  // directory. So "~/work/nix" is normalized, while "nix" becomes nix inside home. A bare ".."
  // also takes the second way and is refused later by validate_new_dir_location.
  if (trimmed.find('/') != std::string_view::npos || trimmed.starts_with('~')) {
    auto normalized = utils::normalize_path_input(trimmed);
    if (!normalized) return std::unexpected(helpers::capture_err("resolve_import_target", normalized.error()));
    return std::move(*normalized);
  }
  auto home = utils::home_dir();
  if (!home) return fail(std::string(kHomeRequired));
  return *home / fs::path(std::string(trimmed));
}

Result<void> validate_new_dir_location(const platform::AppHandle& app, const fs::path& path) {
  // The canonical directory is accepted before any other test, so it works even where no home
  // directory is known.
  if (is_canonical(app, path)) return {};
  auto home = utils::home_dir();
  if (!home) return fail(std::string(kHomeRequired));
  // Component by component as written: a ".." below the home directory is
  // refused for what it is, whatever it would lead to.
  if (!utils::begins_with_components(path, *home)) return fail(std::string(kOutsideHome));
  const auto all = path_components(path);
  const std::size_t home_parts = path_components(*home).size();
  // The path is already known to begin with home's components, so an equal count can only mean
  // home itself.
  if (all.size() == home_parts) return fail(std::string(kHomeItself));
  for (std::size_t i = home_parts; i < all.size(); ++i) {
    if (all[i] == "..") return fail(std::string(kDotSegments));
  }

  // The same test once links are resolved: the deepest part of the path that
  // exists must still lie inside the home directory, else a link would carry
  // the new directory (and what a clean-up deletes) outside it.
  const fs::path real_home = resolved(*home);
  // Climbs to the nearest existing ancestor, counting the steps. For ~/link/new/cfg where only
  // link exists, existing ends at ~/link with missing at 2, and the link's real location is what
  // gets tested.
  fs::path existing = path;
  std::size_t missing = 0;
  // The has_relative_path test ends the climb at the root directory, which is its own parent and
  // would otherwise loop forever.
  while (!path_exists(existing) && existing.has_relative_path()) {
    existing = existing.parent_path();
    ++missing;
  }
  const fs::path real = resolved(existing);
  if (!lies_inside_lexically(real, real_home)) return fail(std::string(kOutsideHome));
  // Applies only when the whole path exists, which catches a link that leads back to home. For a
  // new folder such as ~/new the nearest existing part is home itself, and that is fine.
  if (missing == 0 && path_components(real).size() == path_components(real_home).size())
    return fail(std::string(kHomeItself));
  return {};
}

Result<ImportTarget> prepare_import_target(const platform::AppHandle& app, std::optional<std::string_view> requested) {
  const fs::path path = TRY(resolve_import_target(app, requested));
  TRY_VOID(validate_new_dir_location(app, path));
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The status follows links, so a link to a directory passes as one. A missing path is neither
  // case and falls through to be created.
  if (fs::exists(status) && !fs::is_directory(status))
    return fail("Path exists but is not a directory: {}", text_of(path));
  if (fs::is_directory(status)) {
    fs::directory_iterator it(path, ec);
    if (ec) return fail("Failed to read directory: {}", system_text(ec));
    bool has_ds_store = false;
    // Finder's .DS_Store does not make a folder count as used. It is only noted here and removed
    // after the loop, so a directory that is refused for other content keeps its file.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name == ".DS_Store") {
        has_ds_store = true;
        continue;
      }
      return fail("Directory {} already exists and is not empty. Choose Existing to use a current configuration.",
                  text_of(path));
    }
    if (has_ds_store) {
      const fs::path ds_store = path / ".DS_Store";
      // remove also returns false when the file has vanished in the meantime; only an error code
      // is a failure.
      if (!fs::remove(ds_store, ec) && ec) return fail("Failed to clear {}: {}", text_of(ds_store), system_text(ec));
    }
    // False keeps a folder that was already there: a later clean-up empties it but leaves the
    // folder itself.
    return ImportTarget{path, false};
  }
  fs::create_directories(path, ec);
  if (ec) return fail("Failed to create directory {}: {}", text_of(path), system_text(ec));
  // Recorded at once, since clean_up_created later deletes only what these records vouch for.
  // Parents made along the way are not recorded.
  created_dirs::record(app, path);
  return ImportTarget{path, true};
}

// Entries .DS_Store and .git together give true, .git with flake.nix gives false. A path that
// cannot be listed is an error, not an empty directory.
Result<bool> is_dir_empty_or_only_git(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail("Failed to read directory: {}", system_text(ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name == ".DS_Store") continue;
    names.push_back(std::move(name));
  }
  return names.empty() || (names.size() == 1 && names.front() == ".git");
}

namespace {

// Removes each entry without following links (remove_all does not follow
// them: a link is unlinked, never entered); one that is gone already is
// passed over. Failures are only logged.
void remove_entries(const std::vector<fs::path>& entries) {
  for (const fs::path& entry : entries) {
    std::error_code entry_ec;
    const fs::file_status status = fs::symlink_status(entry, entry_ec);
    // Tested before the error code, because a missing entry may set that code as well and would
    // then be logged as a failure.
    if (status.type() == fs::file_type::not_found) continue;
    if (!entry_ec) {
      if (fs::is_directory(status)) {
        fs::remove_all(entry, entry_ec);
      } else {
        fs::remove(entry, entry_ec);
      }
    }
    if (entry_ec) logging::warn(kLogTarget, "Failed to clean up {}: {}", text_of(entry), system_text(entry_ec));
  }
}

}  // namespace

void cleanup_import_target(const ImportTarget& target) {
  std::error_code ec;
  const fs::file_status root = fs::symlink_status(target.path, ec);
  if (fs::is_symlink(root)) {
    // Emptying a link's target would reach outside the import.
    logging::warn(kLogTarget, "Failed to clean up {}: it is a symbolic link", text_of(target.path));
    return;
  }
  // Entries are collected first and deleted afterwards, since removing files during a directory
  // walk leaves it unspecified what the iterator still returns.
  fs::directory_iterator it(target.path, ec);
  if (!ec) {
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    remove_entries(entries);
  }
  // Tried even if the listing failed, but remove takes only an empty directory, so anything that
  // could not be deleted also keeps the root.
  if (target.remove_root) {
    std::error_code remove_ec;
    fs::remove(target.path, remove_ec);
    if (remove_ec)
      logging::warn(kLogTarget, "Failed to remove import target {}: {}", text_of(target.path), system_text(remove_ec));
  }
}

// For a target this import has just prepared: it is emptied without consulting the records. A path
// read back from stored state has to go through clean_up_created instead.
void discard_target(const platform::AppHandle& app, const ImportTarget& target) {
  created_dirs::forget(app, target.path);
  cleanup_import_target(target);
}

void clean_up_created(const platform::AppHandle& app, const fs::path& dir) {
  // The answer also carries the path and whether the root may go, and the clean-up uses those
  // values, not the caller's dir.
  const auto target = created_dirs::deletable(app, dir);
  if (!target) {
    logging::warn(kLogTarget, "Leaving {} in place: it is not a folder this application created", text_of(dir));
    return;
  }
  created_dirs::forget(app, target->path);
  cleanup_import_target(*target);
}

void clean_up_pending_import(const platform::AppHandle& app, const fs::path& dir) {
  // A folder the application created is removed as a whole. Otherwise only the entries recorded as
  // the import's own are deleted, and without such a record nothing is.
  if (created_dirs::deletable(app, dir)) return clean_up_created(app, dir);
  const std::vector<fs::path> made = created_dirs::pending_fill(app, dir);
  if (made.empty()) {
    logging::warn(kLogTarget, "Leaving {} in place: it is not a folder this application created", text_of(dir));
    return;
  }
  logging::warn(kLogTarget,
                "Leaving {} in place: it is not a folder this application created; removing only what the import "
                "put there",
                text_of(dir));
  remove_entries(made);
}

// Returns the joined path as written, not its resolved form, once it is known to be a directory
// holding a regular flake.nix.
Result<fs::path> resolve_subdir_config_dir(const fs::path& root, std::string_view subdir) {
  const fs::path joined = root / fs::path(std::string(subdir));
  // A subdirectory that leaves the tree (by ".." or through a link) does not
  // exist in it.
  if (!bootstrap::import::validate_subdir(subdir) || !bootstrap::import::resolve_subdir(root, subdir) ||
      !is_dir(joined))
    return fail("Subdirectory '{}' does not exist in the imported repository", subdir);
  std::error_code ec;
  if (!fs::is_regular_file(joined / "flake.nix", ec))
    return fail("No flake.nix found in subdirectory '{}' of the imported repository", subdir);
  return joined;
}

Result<shared_types::SetDirResult> finalize_imported_dir(const platform::AppHandle& app, const fs::path& dir) {
  constexpr std::string_view kCommand = "finalize_imported_dir";
  const std::string text = text_of(dir);
  // Must come before set_config_dir: the cascade compares the new directory with the stored one,
  // and once both were equal it would return early and leave the old provisional tree behind.
  cascade_config_dir_replacement(app, dir);
  TRY_VOID(helpers::captured(kCommand, state::config_dir::set_config_dir(app, text)));
  if (auto switched = helpers::handle_new_config_dir(app, text); !switched)
    return std::unexpected(helpers::capture_err(kCommand, switched.error()));
  return shared_types::SetDirResult{text, true};
}

Result<shared_types::ImportConfigResult> finalize_discovered_import(const platform::AppHandle& app,
                                                                    const ImportTarget& target) {
  const std::vector<std::string> found = bootstrap::discover::find_flake_dirs(target.path, kFlakeSearchDepth);
  if (found.empty()) {
    discard_target(app, target);
    return fail("No flake.nix found in the imported configuration (searched {} levels deep).", kFlakeSearchDepth);
  }
  // An empty name stands for the root of the tree, and a root flake wins without a question as
  // long as the search lists it first. So "" with "hosts/a" imports the root, "a" alone imports a,
  // and "a" with "b" asks the user.
  if (found.size() > 1 && !found.front().empty()) {
    const std::string clone_dir = text_of(target.path);
    // In a folder that was there before, a discard may take back only what
    // the import put there.
    if (!target.remove_root) created_dirs::record_pending_fill(app, target.path);
    if (auto recorded = state::preferences::write(app, state::preferences::changes::pending_import_dir(clone_dir));
        !recorded)
      logging::warn(kLogTarget, "Failed to record pending import: {}", recorded.error());
    return shared_types::ImportConfigResult{shared_types::ImportConfigResult::NeedsFlakeDirChoice{clone_dir, found}};
  }
  const std::string& chosen = found.front();
  const fs::path dir = chosen.empty() ? target.path : target.path / fs::path(chosen);
  auto finished = TRY(finalize_imported_dir(app, dir));
  // Marks the whole imported tree, not just the chosen subdirectory, so a later clean-up covers
  // all of it. It follows the finalize step because the cascade inside that step must still see
  // the previous provisional directory.
  helpers::mark_config_dir_provisional(app, target.path);
  std::optional<std::string> flake_dir;
  if (!chosen.empty()) flake_dir = chosen;
  return shared_types::ImportConfigResult{
      shared_types::ImportConfigResult::Imported{std::move(finished.dir), finished.changed, std::move(flake_dir)}};
}

// Acts only if the given target is itself the provisional root; a parent, a child or an unrelated
// folder is left alone.
void release_provisional_target(const platform::AppHandle& app, const fs::path& target) {
  const auto root = provisional_root(app, true);
  if (!root) return;
  if (!same_directory(*root, target)) return;
  clean_up_created(app, *root);
}

void cascade_config_dir_replacement(const platform::AppHandle& app, const fs::path& new_dir) {
  auto prefs = state::preferences::try_read(app);
  auto onboarding = state::onboarding::try_read(app);
  // After a first build the current directory is no longer provisional, and a later change of
  // directory deletes nothing.
  if (!prefs || !onboarding || onboarding->last_build_at || !prefs->config_dir) return;
  const fs::path current(*prefs->config_dir);
  if (same_directory(new_dir, current)) return;
  // Choosing a directory inside the provisional tree must not delete that tree: with root ~/clone
  // and new directory ~/clone/hosts it stays, while a move to ~/other removes it.
  if (auto root = provisional_root(app, false); root && !lies_inside(new_dir, *root)) clean_up_created(app, *root);
  // Runs whether or not a tree was deleted, because the facts describe the directory being left.
  if (onboarding->mac_scanned_at || onboarding->provisional_config_dir) {
    if (auto written = state::onboarding::write(app, state::onboarding::changes::provisional_replaced()); !written)
      logging::warn(kLogTarget, "Failed to cascade onboarding facts on config dir change: {}", written.error());
  }
}

void discard_pending_import(const platform::AppHandle& app) {
  auto prefs = state::preferences::try_read(app);
  if (!prefs || !prefs->pending_import_dir) return;
  const fs::path pending(*prefs->pending_import_dir);
  // The stored path is checked again before deletion; one outside the permitted area only loses
  // its record.
  const bool allowed = validate_new_dir_location(app, pending).has_value();
  // An active configuration inside the pending folder would be deleted with it, so in that case
  // the files stay.
  const bool holds_active = prefs->config_dir && lies_inside(fs::path(*prefs->config_dir), pending);
  if (allowed && !holds_active && is_dir(pending)) clean_up_pending_import(app, pending);
  // Has to follow the clean-up, which still needs the pending fill that this call forgets.
  clear_pending_import(app);
}

// Drops both records and touches no files, so it also suits an import that is to be kept.
void clear_pending_import(const platform::AppHandle& app) {
  created_dirs::forget_pending_fill(app);
  if (auto cleared = state::preferences::write(app, state::preferences::changes::pending_import_dir(std::nullopt));
      !cleared)
    logging::warn(kLogTarget, "Failed to clear pending import record: {}", cleared.error());
}

Result<bool> scaffold_template_from_clone(const fs::path& clone_root, std::optional<std::string_view> subdir,
                                          std::string_view host, const fs::path& target) {
  fs::path template_dir = clone_root;
  if (subdir) {
    // Only plain names that stay inside the clone: a template must not copy
    // anything from outside it into the new repository.
    template_dir = clone_root / fs::path(std::string(*subdir));
    if (!bootstrap::import::validate_subdir(*subdir) || !bootstrap::import::resolve_subdir(clone_root, *subdir) ||
        !is_dir(template_dir))
      return fail("Subdirectory '{}' does not exist in the template repository", *subdir);
  }
  std::error_code ec;
  if (fs::is_regular_file(template_dir / "flake.nix", ec)) {
    auto scaffolded = bootstrap::default_config::scaffold_template(template_dir, target, host,
                                                                   bootstrap::default_config::kTemplatePlatform,
                                                                   bootstrap::default_config::detect_username());
    if (!scaffolded) return std::unexpected(scaffolded.error());
    return *scaffolded;
  }
  const std::string place = subdir ? fmt::format("subdirectory '{}' of the template repository", *subdir)
                                   : std::string("the template repository");
  // The search starts at the clone's root even when a subdirectory was given, so the names in the
  // message can be used directly as ?dir= values.
  std::vector<std::string> found = bootstrap::discover::find_flake_dirs(clone_root, kFlakeSearchDepth);
  if (found.empty()) return fail("No flake.nix found in {}.", place);
  // The root is listed under an empty name, which would show up as a gap in the message.
  for (std::string& dir : found)
    if (dir.empty()) dir = "<repository root>";
  return fail(
      "No flake.nix found in {}. Found flakes at: {}. Set ?dir=<subdirectory> accordingly (omit ?dir= for the "
      "repository root).",
      place, fmt::join(found, ", "));
}

}  // namespace ravlin::commands::config
