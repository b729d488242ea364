/*
 * Answers the procedures that choose, create, import and discard the configuration directory.
 * set_dir, prepare_new_dir and pick_dir note the directory in force, store the new one through
 * adopt, settle the provisional mark and run activate only when the directory changed. Imports
 * first clear the way with import_target, then fill the target and finalize it. An import still
 * waiting for its flake choice is held as pending_import_dir in the preferences, and
 * finalize_import or discard_import ends it. Failures leave through failed or named, which turn
 * them into error records under the procedure's key.
 */
#include "orpc/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bootstrap/default_config.hpp"
#include "bootstrap/import.hpp"
#include "commands/config.hpp"
#include "commands/created_dirs.hpp"
#include "commands/helpers.hpp"
#include "commands/paths.hpp"
#include "logging/log.hpp"
#include "orpc/helpers.hpp"
#include "os/files.hpp"
#include "platform/dialogs.hpp"
#include "shared_types/core.hpp"
#include "state/config_dir.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "sync/sync.hpp"
#include "system/nix/queries.hpp"
#include "utils/text.hpp"

namespace ravlin::orpc::config {

namespace fs = std::filesystem;
using shared_types::ImportConfigResult;
using shared_types::SetDirResult;

// Like the other wire_info functions here, it builds its description once, on the first call, and
// returns a reference that stays valid.
const wire::RecordInfo<ConfigSetHostAttrInput>& wire_info(wire::Tag<ConfigSetHostAttrInput>) {
  using S = ConfigSetHostAttrInput;
  static const auto info = wire::record<S>("ConfigSetHostAttrInput", "", {wire::field<&S::host>("host")});
  return info;
}

const wire::RecordInfo<ConfigSetDirInput>& wire_info(wire::Tag<ConfigSetDirInput>) {
  using S = ConfigSetDirInput;
  static const auto info = wire::record<S>("ConfigSetDirInput", "", {wire::field<&S::dir>("dir")});
  return info;
}

const wire::RecordInfo<ConfigDiscardImportInput>& wire_info(wire::Tag<ConfigDiscardImportInput>) {
  using S = ConfigDiscardImportInput;
  static const auto info = wire::record<S>("ConfigDiscardImportInput", "", {wire::field<&S::dir>("dir")});
  return info;
}

const wire::RecordInfo<ConfigImportGithubInput>& wire_info(wire::Tag<ConfigImportGithubInput>) {
  using S = ConfigImportGithubInput;
  // The strings are the keys on the wire and differ from the member names: repo_ref travels as
  // "repoRef". Renaming a member leaves the wire format alone, changing a string does not.
  static const auto info = wire::record<S>(
      "ConfigImportGithubInput", "", {wire::field<&S::repo_ref>("repoRef"), wire::field<&S::dir_name>("dirName")});
  return info;
}

const wire::RecordInfo<ConfigImportZipInput>& wire_info(wire::Tag<ConfigImportZipInput>) {
  using S = ConfigImportZipInput;
  static const auto info = wire::record<S>(
      "ConfigImportZipInput", "", {wire::field<&S::zip_path>("zipPath"), wire::field<&S::dir_name>("dirName")});
  return info;
}

const wire::RecordInfo<ConfigCreateFromTemplateInput>& wire_info(wire::Tag<ConfigCreateFromTemplateInput>) {
  using S = ConfigCreateFromTemplateInput;
  static const auto info = wire::record<S>(
      "ConfigCreateFromTemplateInput", "",
      {wire::field<&S::template_ref>(
           "templateRef", "Repository reference for the template, e.g. `github:owner/repo?dir=templates/mac`."),
       wire::field<&S::hostname>("hostname"), wire::field<&S::dir_name>("dirName")});
  return info;
}

const wire::RecordInfo<ConfigFinalizeImportInput>& wire_info(wire::Tag<ConfigFinalizeImportInput>) {
  using S = ConfigFinalizeImportInput;
  static const auto info = wire::record<S>(
      "ConfigFinalizeImportInput", "",
      {wire::field<&S::clone_dir>("cloneDir"),
       wire::field<&S::flake_dir>("flakeDir", "Relative flake directory inside `clone_dir`; empty for the root.")});
  return info;
}

namespace {

constexpr std::string_view kLogTarget = "ravlin::orpc::config";

// A path may hold any bytes, but its text ends up in answers, messages and the stored setting, so
// it is made valid UTF-8 first.
std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

// A failure of the procedure `key`: its text (or the top-level message of
// the error) becomes the error record.
std::unexpected<Error> failed(std::string_view key, std::string text) {
  // The std::unexpected return type converts to a HandlerResult of whatever value type the calling
  // handler has, so one helper serves them all.
  return std::unexpected<Error>(helpers::internal_err(key, std::move(text)));
}
std::unexpected<Error> failed(std::string_view key, const Error& error) {
  return std::unexpected<Error>(helpers::internal_err(key, error));
}
// A named failure: reported as a command error under `name` first.
std::unexpected<Error> named(std::string_view key, std::string_view name, const Error& error) {
  return std::unexpected<Error>(helpers::internal_err_named(key, name, error));
}

// The error_code overload keeps this from throwing. A path that is missing or cannot be examined
// counts as no directory, and a symbolic link is followed.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The configured directory, "/etc/nix-darwin" when none is configured.
Result<std::string> configured_or_canonical(const platform::AppHandle& app) {
  // A failed read returns from here with its error. Only a successful read that finds nothing
  // configured goes on to the canonical directory.
  auto dir = TRY(state::config_dir::get_config_dir_if_set(app));
  if (dir) return std::move(*dir);
  return text_of(commands::config::canonical_dir(app));
}

// The directory before a change: a failure to read it counts as none.
std::optional<std::string> previous_dir(const platform::AppHandle& app) {
  // Callers take an empty answer as "changed", so an unreadable setting leads to an activation too
  // many rather than one too few.
  auto dir = configured_or_canonical(app);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// Makes `dir` the stored configuration directory, after the provisional tree
// it replaces was dealt with.
HandlerResult<void> adopt(const platform::AppHandle& app, std::string_view key, std::string_view name,
                          const std::string& dir) {
  // Has to come before the store: once the setting names the new directory, the one being replaced
  // can no longer be read from it.
  commands::config::cascade_config_dir_replacement(app, dir);
  if (auto stored = state::config_dir::set_config_dir(app, dir); !stored) return named(key, name, stored.error());
  return {};
}

// Callers run this after the store and the provisional mark, and leave it out when the directory
// stayed the same.
HandlerResult<void> activate(const platform::AppHandle& app, std::string_view key, std::string_view name,
                             const std::string& dir) {
  if (auto switched = commands::helpers::handle_new_config_dir(app, dir); !switched)
    return named(key, name, switched.error());
  return {};
}

void clear_provisional_mark(const platform::AppHandle& app) {
  // A failure is only logged, so it does not turn a directory change that has already been stored
  // into an error.
  if (auto cleared = state::onboarding::write(app, state::onboarding::changes::clear_provisional_config_dir());
      !cleared)
    logging::warn(kLogTarget, "Failed to clear provisional config dir: {}", cleared.error());
}

HandlerResult<SetDirResult> set_dir(const OrpcCtx& ctx, const ConfigSetDirInput& in) {
  constexpr std::string_view kKey = "config.setDir";
  constexpr std::string_view kName = "config_set_dir";
  auto path = utils::normalize_path_input(in.dir);
  if (!path) return named(kKey, kName, path.error());
  if (!is_dir(*path)) return failed(kKey, fmt::format("Directory does not exist: {}", text_of(*path)));
  const std::string dir = text_of(*path);
  // Must be read before adopt, which overwrites the setting; afterwards the comparison below would
  // find the new directory on both sides.
  const std::optional<std::string> previous = previous_dir(ctx.app);
  TRY_VOID(adopt(ctx.app, kKey, kName, dir));
  // The user picked a directory that already existed. A provisional tree is deleted on a later
  // change of directory, so this one must not keep that mark.
  clear_provisional_mark(ctx.app);
  // With "/Users/me/a" stored and "/Users/me/b" given, changed is true and activate runs. With
  // nothing configured, previous is the canonical directory, so choosing exactly that one stores
  // it but answers false.
  const bool changed = !previous || *previous != dir;
  if (changed) TRY_VOID(activate(ctx.app, kKey, kName, dir));
  return SetDirResult{dir, changed};
}

HandlerResult<SetDirResult> prepare_new_dir(const OrpcCtx& ctx, const ConfigSetDirInput& in) {
  constexpr std::string_view kKey = "config.prepareNewDir";
  constexpr std::string_view kName = "config_prepare_new_dir";
  auto path = utils::normalize_path_input(in.dir);
  if (!path) return named(kKey, kName, path.error());
  // The location is checked before anything on disk or in the settings is touched, so a refused
  // path leaves the state as it was.
  if (auto allowed = commands::config::validate_new_dir_location(ctx.app, *path); !allowed)
    return failed(kKey, std::move(allowed).error());
  const std::string dir = text_of(*path);
  std::error_code ec;
  if (fs::exists(*path, ec) && !is_dir(*path))
    return failed(kKey, fmt::format("Path exists but is not a directory: {}", dir));
  // Comes before the emptiness check, so that a provisional tree at this very path is dealt with
  // first and does not count as a directory already in use.
  commands::config::release_provisional_target(ctx.app, *path);
  // Looked up again because the release above can change what is on disk. The result also decides
  // further down whether the folder is recorded as created here.
  const bool existed = fs::exists(*path, ec);
  if (existed) {
    // A folder that holds nothing but a Git repository passes as empty; other contents are refused
    // with a hint to choose the existing folder instead.
    auto empty = commands::config::is_dir_empty_or_only_git(*path);
    if (!empty) return failed(kKey, std::move(empty).error());
    if (!*empty)
      return failed(kKey, fmt::format("Directory {} already exists and is not empty. Choose Existing to use a "
                                      "current configuration.",
                                      dir));
  }
  const std::optional<std::string> previous = previous_dir(ctx.app);
  TRY_VOID(adopt(ctx.app, kKey, kName, dir));
  // Takes no path: it works on the configured directory, so it only makes sense after adopt has
  // stored the new one.
  if (auto made = state::config_dir::ensure_config_dir_exists(ctx.app); !made) return named(kKey, kName, made.error());
  // Recorded only when the folder was absent before and is there now. An empty folder the user had
  // already made gives existed = true and is not recorded as the application's own.
  if (!existed && is_dir(*path)) commands::created_dirs::record(ctx.app, *path);
  // Set after adopt, which first deals with the earlier provisional tree; marking sooner would put
  // the new tree in its place.
  commands::helpers::mark_config_dir_provisional(ctx.app, *path);
  const bool changed = !previous || *previous != dir;
  if (changed) TRY_VOID(activate(ctx.app, kKey, kName, dir));
  return SetDirResult{dir, changed};
}

HandlerResult<std::optional<SetDirResult>> pick_dir(const OrpcCtx& ctx) {
  constexpr std::string_view kKey = "config.pickDir";
  constexpr std::string_view kName = "config_pick_dir";
  // Unlike in set_dir, a failed read is an error here, because the dialog's start folder is
  // derived from the current directory.
  auto current = configured_or_canonical(ctx.app);
  if (!current) return named(kKey, kName, current.error());
  const fs::path current_path(*current);
  // The dialog opens one level up, so that the current folder can be seen among its neighbours:
  // "/etc/nix-darwin" opens "/etc". The root is its own parent and a bare relative name has none;
  // both open as they are.
  const fs::path start = current_path.has_parent_path() && current_path.parent_path() != current_path
                             ? current_path.parent_path()
                             : current_path;
  auto picked = platform::FileDialogs::of(ctx.app)->pick_folder(std::string(kPickDirTitle), start);
  // Closing the dialog without a choice is a success with an empty answer, and nothing has been
  // changed by then.
  if (!picked) return std::optional<SetDirResult>{};
  const std::string dir = text_of(*picked);
  TRY_VOID(adopt(ctx.app, kKey, kName, dir));
  clear_provisional_mark(ctx.app);
  if (auto made = state::config_dir::ensure_config_dir_exists(ctx.app); !made) return named(kKey, kName, made.error());
  const bool changed = dir != *current;
  if (changed) TRY_VOID(activate(ctx.app, kKey, kName, dir));
  return std::optional<SetDirResult>(SetDirResult{dir, changed});
}

HandlerResult<std::optional<std::string>> pick_folder(const OrpcCtx& ctx) {
  std::optional<fs::path> start;
  // Only the start folder depends on this read, so a failure is dropped and the dialog opens
  // without one. This procedure just answers the chosen path; nothing is stored.
  if (auto current = configured_or_canonical(ctx.app)) start = fs::path(*current).parent_path();
  auto picked = platform::FileDialogs::of(ctx.app)->pick_folder(std::string(kPickDirTitle), start);
  if (!picked) return std::optional<std::string>{};
  return std::optional<std::string>(text_of(*picked));
}

HandlerResult<std::optional<std::string>> pick_zip(const OrpcCtx& ctx) {
  // The filter only guides the dialog. import_zip takes its path as plain input and checks the
  // file itself.
  auto picked = platform::FileDialogs::of(ctx.app)->pick_file(std::string(kPickZipTitle),
                                                              {platform::DialogFilter{"Zip archive", {"zip"}}});
  if (!picked) return std::optional<std::string>{};
  return std::optional<std::string>(text_of(*picked));
}

HandlerResult<shared_types::OkResult> discard_import(const OrpcCtx& ctx, const ConfigDiscardImportInput& in) {
  constexpr std::string_view kKey = "config.discardImport";
  constexpr std::string_view kName = "config_discard_import";
  auto path = utils::normalize_path_input(in.dir);
  if (!path) return named(kKey, kName, path.error());
  if (auto allowed = commands::config::validate_new_dir_location(ctx.app, *path); !allowed)
    return failed(kKey, std::move(allowed).error());
  const std::string dir = text_of(*path);
  // Asks whether the active directory lies inside the one to discard, not the reverse: with
  // "/Users/me/cfg/mac" active, discarding "/Users/me/cfg" is refused because it would take the
  // active configuration with it.
  if (auto active = configured_or_canonical(ctx.app);
      active && commands::paths::lies_inside_lexically(fs::path(*active), *path))
    return failed(kKey, fmt::format("Refusing to discard {}: it contains the active config directory", dir));
  const auto prefs = state::preferences::try_read(ctx.app);
  // True only when the preferences can be read, name a pending import and that import is this
  // directory. Unreadable preferences therefore lead to a refusal for an existing folder, never to
  // a deletion.
  const bool pending = prefs && prefs->pending_import_dir &&
                       commands::paths::same_directory(fs::path(*prefs->pending_import_dir), *path);
  if (is_dir(*path)) {
    // Only the tree of the import that waits for its flake choice is ever
    // touched here, and only what this application made of it: the
    // directory comes from outside. A folder it did not make stays (the log
    // says so) and the import is discarded all the same.
    if (!pending) return failed(kKey, fmt::format("Refusing to discard {}: it is not a pending import", dir));
    commands::config::clean_up_pending_import(ctx.app, *path);
  }
  // Outside the folder check on purpose: if the tree is already gone from disk, the pending record
  // is still cleared. With neither a folder nor a record there is nothing to do, and the answer is
  // still a success.
  if (pending) commands::config::clear_pending_import(ctx.app);
  return shared_types::OkResult{};
}

// The import target's tree after a failed fill: removed, then the error.
std::unexpected<Error> cleaned_up(const platform::AppHandle& app, const commands::config::ImportTarget& target,
                                  std::unexpected<Error> error) {
  // The caller has already built the error, so this clean-up cannot replace the reason that is
  // reported.
  commands::config::discard_target(app, target);
  return error;
}

// Clears the way for an import into `dir_name` and prepares its target.
HandlerResult<commands::config::ImportTarget> import_target(const OrpcCtx& ctx, std::string_view key,
                                                            const std::optional<std::string>& dir_name) {
  // Runs first, so that an earlier import still waiting for its flake choice is dropped before a
  // new one starts.
  commands::config::discard_pending_import(ctx.app);
  std::optional<std::string_view> request;
  // The view points into the caller's input record, which outlives this call.
  if (dir_name) request = *dir_name;
  // The location is worked out before the target is prepared, so that a provisional tree standing
  // there can be released in between. Preparing then starts from the same request.
  auto location = commands::config::resolve_import_target(ctx.app, request);
  if (!location) return failed(key, std::move(location).error());
  commands::config::release_provisional_target(ctx.app, *location);
  auto target = commands::config::prepare_import_target(ctx.app, request);
  if (!target) return failed(key, std::move(target).error());
  return std::move(*target);
}

// Shared ending of imports whose flake directory was not named by the caller: a GitHub reference
// without a subdirectory, and a zip archive.
HandlerResult<ImportConfigResult> discovered(std::string_view key, const platform::AppHandle& app,
                                             const commands::config::ImportTarget& target) {
  auto result = commands::config::finalize_discovered_import(app, target);
  if (!result) return failed(key, std::move(result).error());
  return std::move(*result);
}

// The clone token of the connected GitHub account for a GitHub reference.
bootstrap::import::CloneTokenSource github_clone_tokens(const platform::AppHandle& app) {
  // Captures the handle by value, so the source does not depend on the caller's reference. A token
  // is requested when the source is called for an owner and repository, not when it is created.
  return [app](const std::string& owner, const std::string& repo) -> Result<bootstrap::import::CloneToken> {
    auto token = TRY(ravlin::sync::github_clone_token(app, owner, repo));
    return bootstrap::import::CloneToken{std::move(token.token), std::move(token.clone_url)};
  };
}

HandlerResult<ImportConfigResult> import_github_as(const OrpcCtx& ctx, std::string_view kKey,
                                                   const ConfigImportGithubInput& in) {
  constexpr std::string_view kName = "config_import_github";
  // Parsed before import_target, which discards a pending import: a malformed reference must fail
  // without costing the user that import.
  auto ref = bootstrap::import::parse_repo_ref(in.repo_ref);
  if (!ref) return failed(kKey, ref.error());
  const auto target = TRY(import_target(ctx, kKey, in.dir_name));
  const bootstrap::import::CloneTokenSource tokens = github_clone_tokens(ctx.app);
  if (auto cloned = bootstrap::import::materialize_repo(&tokens, *ref, target.path); !cloned)
    return cleaned_up(ctx.app, target, named(kKey, kName, cloned.error()));
  // Without a subdirectory the flake still has to be looked for; with one, the caller has already
  // made the choice and the code below goes straight to it.
  if (!ref->subdir) return discovered(kKey, ctx.app, target);
  auto dir = commands::config::resolve_subdir_config_dir(target.path, *ref->subdir);
  if (!dir) return cleaned_up(ctx.app, target, failed(kKey, std::move(dir).error()));
  auto finished = commands::config::finalize_imported_dir(ctx.app, *dir);
  if (!finished) return failed(kKey, std::move(finished).error());
  // Marks the whole clone, not the flake's folder. With a clone in "/Users/me/cfg" and the
  // subdirectory "hosts/mac", the configuration lies in the latter but the provisional tree is
  // "/Users/me/cfg".
  commands::helpers::mark_config_dir_provisional(ctx.app, target.path);
  return ImportConfigResult{ImportConfigResult::Imported{finished->dir, true, *ref->subdir}};
}

HandlerResult<ImportConfigResult> import_zip(const OrpcCtx& ctx, const ConfigImportZipInput& in) {
  constexpr std::string_view kKey = "config.importZip";
  constexpr std::string_view kName = "config_import_zip";
  auto archive = utils::normalize_path_input(in.zip_path);
  if (!archive) return named(kKey, kName, archive.error());
  std::error_code ec;
  // Checked ahead of import_target for the same reason as the GitHub reference: a wrong path must
  // not discard a pending import.
  if (!fs::is_regular_file(*archive, ec)) return failed(kKey, fmt::format("Zip file not found: {}", text_of(*archive)));
  const auto target = TRY(import_target(ctx, kKey, in.dir_name));
  if (auto extracted = bootstrap::import::extract_zip(*archive, target.path); !extracted)
    return cleaned_up(ctx.app, target, named(kKey, kName, extracted.error()));
  return discovered(kKey, ctx.app, target);
}

// A temporary folder of this call, removed with the object.
class CallTempDir {
 public:
  // A factory rather than a public constructor, because creating the folder can fail and the
  // failure is returned as a Result.
  static Result<CallTempDir> create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail("Failed to create temporary directory: {}", os_error_text(ec.value()));
    // mkdtemp replaces the trailing X characters to form a unique name and creates the folder, so
    // parallel calls get separate folders.
    const auto made = os::mkdtemp((base / "ravlin-template-XXXXXX").string());
    if (!made) return fail("Failed to create temporary directory: {}", os_error_text(made.error()));
    return CallTempDir(fs::path(*made));
  }
  // The source is emptied explicitly, since a moved-from path has an unspecified value. Without
  // that, its destructor could delete the folder the new object now owns.
  CallTempDir(CallTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CallTempDir(const CallTempDir&) = delete;
  CallTempDir& operator=(const CallTempDir&) = delete;
  CallTempDir& operator=(CallTempDir&&) = delete;
  ~CallTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // With an error_code, a failed removal is ignored instead of being thrown out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit CallTempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

HandlerResult<SetDirResult> create_from_template(const OrpcCtx& ctx, const ConfigCreateFromTemplateInput& in) {
  constexpr std::string_view kKey = "config.createFromTemplate";
  constexpr std::string_view kName = "config_create_from_template";
  // Host name and reference are both checked before the target is prepared, so these failures need
  // no clean-up.
  if (auto valid = bootstrap::default_config::validate_template_hostname(in.hostname); !valid)
    return failed(kKey, valid.error());
  auto ref = bootstrap::import::parse_repo_ref(in.template_ref);
  if (!ref) return failed(kKey, ref.error());
  std::optional<std::string_view> request;
  if (in.dir_name) request = *in.dir_name;
  auto prepared = commands::config::prepare_import_target(ctx.app, request);
  if (!prepared) return failed(kKey, std::move(prepared).error());
  const commands::config::ImportTarget target = std::move(*prepared);

  // Declared outside the block because it is needed later, while the temporary clone is removed at
  // the block's end, before the import is finalized.
  bool host_placeholder = false;
  {
    auto temp = CallTempDir::create();
    if (!temp) return cleaned_up(ctx.app, target, failed(kKey, temp.error()));
    // The clone goes into a subfolder that does not exist yet, as the temporary folder itself
    // already does.
    const fs::path clone = temp->path() / "repo";
    // No token source is passed, unlike in the GitHub import, so the connected account's clone
    // token is not offered for a template.
    if (auto cloned = bootstrap::import::materialize_repo(nullptr, *ref, clone); !cloned)
      return cleaned_up(ctx.app, target, named(kKey, kName, cloned.error()));
    std::optional<std::string_view> subdir;
    if (ref->subdir) subdir = *ref->subdir;
    auto scaffolded = commands::config::scaffold_template_from_clone(clone, subdir, in.hostname, target.path);
    if (!scaffolded) return cleaned_up(ctx.app, target, failed(kKey, std::move(scaffolded).error()));
    host_placeholder = *scaffolded;
  }

  auto finished = commands::config::finalize_imported_dir(ctx.app, target.path);
  if (!finished) return failed(kKey, std::move(finished).error());
  // The host attribute is stored only if scaffolding reported the placeholder: for the host name
  // "mbp" that stores "mbp", otherwise an empty string, which also replaces an earlier value.
  if (auto host = state::ui_prefs::set_host_attr(ctx.app, host_placeholder ? in.hostname : std::string()); !host)
    return named(kKey, kName, host.error());
  system::nix::HostPaths paths;
  // Paths registered in the application state take precedence over the default-constructed ones.
  if (auto given = ctx.app.try_state<system::nix::HostPaths>()) paths = *given;
  if (system::nix::is_nix_installed(paths)) {
    // Attempted only where Nix is installed. A failure is merely logged, so the template counts as
    // created without a finished lock file.
    if (auto locked = bootstrap::default_config::finalize_flake_lock(ctx.app); !locked)
      logging::info(kLogTarget, "Could not finalize flake.lock for the template: {}", locked.error());
  }
  return SetDirResult{finished->dir, true};
}

HandlerResult<ImportConfigResult> finalize_import(const OrpcCtx& ctx, const ConfigFinalizeImportInput& in) {
  constexpr std::string_view kKey = "config.finalizeImport";
  constexpr std::string_view kName = "config_finalize_import";
  auto clone = utils::normalize_path_input(in.clone_dir);
  if (!clone) return named(kKey, kName, clone.error());
  if (!is_dir(*clone)) return failed(kKey, fmt::format("Imported directory does not exist: {}", text_of(*clone)));
  // Only the import that waits for this choice is finished: the directory
  // comes from outside, and a finished import becomes the provisional tree
  // that a later change of directory deletes.
  const auto prefs = state::preferences::try_read(ctx.app);
  if (!prefs || !prefs->pending_import_dir ||
      !commands::paths::same_directory(fs::path(*prefs->pending_import_dir), *clone))
    return failed(kKey, fmt::format("Refusing to finalize {}: it is not a pending import", text_of(*clone)));
  fs::path dir = *clone;
  if (!in.flake_dir.empty()) {
    // The text comes from outside, so it is validated before it is joined to the clone. For a
    // clone in "/Users/me/cfg", "hosts/mac" leads to the folder of that name below it.
    if (auto valid = bootstrap::import::validate_subdir(in.flake_dir); !valid) return failed(kKey, valid.error());
    auto resolved = commands::config::resolve_subdir_config_dir(*clone, in.flake_dir);
    if (!resolved) return failed(kKey, std::move(resolved).error());
    dir = std::move(*resolved);
  } else {
    std::error_code ec;
    // An empty flake_dir means the root of the clone, which must then hold a flake.nix itself.
    if (!fs::is_regular_file(*clone / "flake.nix", ec))
      return failed(kKey, fmt::format("No flake.nix found in {}", text_of(*clone)));
  }
  auto finished = commands::config::finalize_imported_dir(ctx.app, dir);
  if (!finished) return failed(kKey, std::move(finished).error());
  // As in the GitHub import, the mark covers the whole clone even when the flake lies in a
  // subfolder.
  commands::helpers::mark_config_dir_provisional(ctx.app, *clone);
  // Cleared only after everything that can fail. The error returns above leave the pending record
  // in place, so the user can try again with another flake directory.
  commands::config::clear_pending_import(ctx.app);
  std::optional<std::string> flake_dir;
  if (!in.flake_dir.empty()) flake_dir = in.flake_dir;
  return ImportConfigResult{ImportConfigResult::Imported{finished->dir, true, std::move(flake_dir)}};
}

}  // namespace

// The key is a parameter so that a failure appears under the procedure that was called, while the
// command name used in reports stays the same.
HandlerResult<shared_types::ImportConfigResult> import_github(const OrpcCtx& ctx, std::string_view key,
                                                              const ConfigImportGithubInput& in) {
  return import_github_as(ctx, key, in);
}

Router routes() {
  Router r;
  r.add("get", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::Config> {
          // Answers the canonical directory when none is configured, so a caller cannot tell from
          // this value alone whether one was ever chosen.
          auto dir = configured_or_canonical(ctx.app);
          if (!dir) return named("config.get", "config_get", dir.error());
          auto prefs = state::ui_prefs::read(ctx.app);
          if (!prefs) return named("config.get", "config_get", prefs.error());
          return shared_types::Config{std::move(*dir), prefs->host_attr};
        }));
  r.add("getThisHostname", procedure([](const OrpcCtx&) -> HandlerResult<std::string> {
          auto host = bootstrap::default_config::detect_hostname();
          if (!host) return named("config.getThisHostname", "get_this_hostname", host.error());
          return std::move(*host);
        }));
  r.add("setHostAttr", procedure<ConfigSetHostAttrInput>(
                           [](const OrpcCtx& ctx, ConfigSetHostAttrInput in) -> HandlerResult<shared_types::OkResult> {
                             if (auto stored = state::ui_prefs::set_host_attr(ctx.app, in.host); !stored)
                               return named("config.setHostAttr", "config_set_host_attr", stored.error());
                             return shared_types::OkResult{};
                           }));
  r.add("setDir", procedure<ConfigSetDirInput>(set_dir));
  // Takes the same input record as setDir; the two differ only in how they treat the directory.
  r.add("prepareNewDir", procedure<ConfigSetDirInput>(prepare_new_dir));
  r.add("pickDir", procedure(pick_dir));
  r.add("pickFolder", procedure(pick_folder));
  r.add("pickZip", procedure(pick_zip));
  // Wrapped in a lambda because import_github also needs the key; the handlers registered directly
  // have theirs built in.
  r.add("importGithub", procedure<ConfigImportGithubInput>([](const OrpcCtx& ctx, ConfigImportGithubInput in) {
          return import_github(ctx, "config.importGithub", in);
        }));
  r.add("importZip", procedure<ConfigImportZipInput>(import_zip));
  r.add("createFromTemplate", procedure<ConfigCreateFromTemplateInput>(create_from_template));
  r.add("finalizeImport", procedure<ConfigFinalizeImportInput>(finalize_import));
  r.add("discardImport", procedure<ConfigDiscardImportInput>(discard_import));
  return r;
}

}  // namespace ravlin::orpc::config
