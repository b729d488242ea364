/*
 * Writes chosen macOS defaults into one module as Nix attributes, one edit for each option set.
 * group_defaults first turns the flat choice into a map of option set to leaf values, and it
 * touches no file, so a refused value ends the run early. Only then does apply_system_defaults
 * call prepare_managed_edit, have the module made and imported, and pass the map to write_groups.
 * From prepare until the status is read, each failure goes through restore_after_failed_edit.
 */
#include "managed_edits/system_defaults.hpp"

#include <map>
#include <optional>
#include <string>

#include "env/variables.hpp"
#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/render.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "managed_edits/files.hpp"
#include "managed_edits/managed_edit.hpp"
#include "state/ui_prefs.hpp"
#include "system/nix/queries.hpp"
#include "system/scanner.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::managed_edits::system_defaults {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "ravlin::managed_edits::system_defaults";
constexpr std::string_view kLabel = "apply_system_defaults";

std::string module_relative() { return fmt::format("{}/{}", kModuleFolder, kModuleFile); }

// USER of this process, "unknown" when unset or not text.
std::string primary_user_name() {
  auto user = env::variable("USER");
  if (!user || !utils::is_valid_utf8(*user)) return "unknown";
  return std::move(*user);
}

// Gives a complete module even with no option to set: an empty attribute set with a comment, which
// later edits fill.
std::string module_text(bool set_primary_user) {
  std::string text = "{\n  # macOS system defaults managed by ravlin.\n";
  if (set_primary_user) {
    text += "  # Required by nix-darwin for system.defaults.* options.\n";
    // The name is placed in Nix source as text, so it is escaped; a quote would otherwise end the
    // string, and "${" would start an interpolation.
    text += fmt::format("  system.primaryUser = \"{}\";\n",
                        evolve::nix_file_editor::escape_nix_string(primary_user_name()));
  }
  text += "}\n";
  return text;
}

// The option set and leaf of a key: split at its last dot outside double
// quotes (a backslash inside quotes makes the next character plain).
std::optional<std::pair<std::string, std::string>> split_key(std::string_view key) {
  // For system.defaults.dock.autohide the result is "system.defaults.dock" and "autohide". For
  // dock."some.app" the dot inside the quotes does not count, so the leaf is "some.app" with its
  // quotes kept. A key without a dot outside quotes gives none.
  bool quoted = false;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '.' && !quoted) {
      last = i;
    }
  }
  if (!last) return std::nullopt;
  return std::pair{std::string(key.substr(0, *last)), std::string(key.substr(*last + 1))};
}

using Groups = std::map<std::string, std::map<std::string, wire::Value>>;

// The defaults by option set and leaf, every option checked against the
// catalogue.
Result<Groups> group_defaults(const std::vector<shared_types::SystemDefault>& defaults) {
  Groups groups;
  for (const auto& chosen : defaults) {
    auto parts = split_key(chosen.nix_key);
    // A key that cannot be split is skipped with a warning, whereas a value that
    // adoptable_default_value refuses ends the whole run.
    if (!parts) {
      logging::warn(kTarget, "[apply_system_defaults] skipping default with invalid nix key '{}'",
                    utils::to_valid_utf8(chosen.nix_key));
      continue;
    }
    wire::Value value = TRY(system::scanner::adoptable_default_value(chosen));
    // Defaults of one option set gather under one key, so they are written in a single edit. If
    // the same key is chosen twice, the later value replaces the earlier one.
    groups[parts->first][parts->second] = std::move(value);
  }
  return groups;
}

// Stops at the first failing edit and leaves the earlier ones in the file; apply_system_defaults
// then restores the configuration.
Result<void> write_groups(const fs::path& config_dir, const Groups& groups, bool auto_format) {
  for (const auto& [path, attrs] : groups) {
    shared_types::SemanticFileEdit edit{
        module_relative(), shared_types::FileEditAction{shared_types::FileEditAction::SetAttrs{path, attrs}}};
    TRY_VOID(evolve::nix_file_editor::apply_semantic_edit(config_dir, edit, auto_format, nullptr));
  }
  return {};
}

}  // namespace

// Can be called again on a configuration that has the module: an existing file keeps its content,
// and at most the primary user is added to it.
Result<fs::path> ensure_system_defaults_module(const fs::path& config_dir, bool set_primary_user, bool auto_format) {
  const fs::path folder = TRY(files::inside(config_dir, kModuleFolder));
  TRY_VOID(files::create_folders(folder));
  const fs::path file = TRY(files::inside(config_dir, module_relative()));
  if (!files::present(file)) {
    if (auto written = files::write_in_place(file, module_text(set_primary_user)); !written) {
      return std::unexpected(Error(written.error()).add_context(fmt::format("failed to write '{}'", file.string())));
    }
  } else if (set_primary_user) {
    auto text = utils::read_file(file);
    if (!text) {
      return std::unexpected(Error(text.error()).add_context(fmt::format("failed to read '{}'", file.string())));
    }
    // A plain text search, so the name in a comment counts as well. A value already in the file is
    // left as it is.
    if (text->find("system.primaryUser") == std::string::npos) {
      shared_types::SemanticFileEdit edit{
          module_relative(),
          shared_types::FileEditAction{shared_types::FileEditAction::Set{"system.primaryUser", primary_user_name()}}};
      TRY_VOID(evolve::nix_file_editor::apply_semantic_edit(config_dir, edit, auto_format, nullptr));
    }
  }
  // Runs for an existing module too, so an import that was removed from the list comes back. It
  // follows the writing of the file, so the list does not name a module that is not there yet.
  TRY(managed_edit::inject_darwin_module_import(config_dir, kModuleFile, "ensure_system_defaults_module"));
  return file;
}

Result<void> apply_system_defaults_to_module(const fs::path& config_dir,
                                             const std::vector<shared_types::SystemDefault>& defaults,
                                             bool auto_format) {
  const Groups groups = TRY(group_defaults(defaults));
  return write_groups(config_dir, groups, auto_format);
}

Result<shared_types::ConfigEditApplyResult> apply_system_defaults(
    const platform::AppHandle& app, std::string_view host, const std::vector<shared_types::SystemDefault>& defaults,
    std::stop_token stop) {
  // Only catalogued options are written; a refusal touches nothing.
  const Groups groups = TRY(group_defaults(defaults));
  const auto context = TRY(managed_edit::prepare_managed_edit(app));
  const fs::path dir = context.config_dir;
  logging::info(kTarget, "[apply_system_defaults] Applying {} defaults", defaults.size());
  // Asked before the module is written, so the answer cannot come from the line this edit may add.
  // Only when no primary user is found does the module get one.
  const bool set_primary_user = !system::nix::get_system_primary_user(host, dir.string());
  const bool auto_format = state::ui_prefs::auto_format_nix_files(app);

  auto module = ensure_system_defaults_module(dir, set_primary_user, auto_format);
  if (!module) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, kLabel,
        Error(module.error()).add_context("Failed to ensure system-defaults.nix exists and is imported")));
  }
  logging::info(kTarget, "[apply_system_defaults] Ensured module at \"{}\"", module->string());
  if (auto written = write_groups(dir, groups, auto_format); !written) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, kLabel, Error(written.error()).add_context("Failed to apply system defaults to module")));
  }
  // Read after the last write, because finalize records these changes as the result of the edit.
  auto status = git::query::status(dir);
  if (!status) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, kLabel, Error(status.error()).add_context("Failed to get working tree status for evolve state")));
  }
  logging::info(kTarget, "[apply_system_defaults] Complete \u2014 {} defaults applied", defaults.size());
  return managed_edit::finalize_managed_edit(app, context, *status, kLabel, defaults.size(), stop);
}

}  // namespace ravlin::managed_edits::system_defaults
