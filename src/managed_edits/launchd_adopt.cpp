/*
 * Turns a choice of services into launchd options in one module of the configuration.
 * apply_launchd_items swaps the caller's items for those a new scan gives, opens the edit with
 * prepare_managed_edit, and leaves the file work to write_services. The context from prepare then
 * goes to restore_after_failed_edit when a write or the status read fails, else to
 * finalize_managed_edit. The order matters: the scan can refuse while nothing has changed, and
 * prepare takes its backup before the first write.
 */
#include "managed_edits/launchd_adopt.hpp"

#include <filesystem>
#include <string>

#include "evolve/nix_file_editor/apply.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "managed_edits/managed_edit.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "system/launchd_scanner.hpp"

namespace ravlin::managed_edits::launchd_adopt {

namespace {

constexpr std::string_view kTarget = "ravlin::managed_edits::launchd_adopt";
constexpr std::string_view kLabel = "apply_launchd_items_to_flake";
constexpr std::string_view kModuleFile = "services.nix";
constexpr std::string_view kModulePath = "modules/darwin/services.nix";

// On a failure the files already written stay as they are; putting them back is the caller's part.
// The module is made before it is imported, because a flake that imports a missing file does not
// evaluate.
Result<void> write_services(const std::filesystem::path& dir, const std::vector<shared_types::LaunchdItem>& items,
                            bool auto_format) {
  TRY_VOID(system::launchd_scanner::ensure_services_module_exists(dir.string()));
  const std::filesystem::path imported = TRY(managed_edit::inject_darwin_module_import(dir, kModuleFile, kLabel));
  logging::debug(kTarget, "[{}] Injected module import into \"{}\"", kLabel, imported.string());
  for (auto& [path, services] : system::launchd_scanner::launchd_items_by_scope(items)) {
    // A group without services would only give a SetAttrs edit with nothing to set.
    if (services.empty()) continue;
    shared_types::SemanticFileEdit edit{
        std::string(kModulePath), shared_types::FileEditAction{shared_types::FileEditAction::SetAttrs{path, services}}};
    if (auto applied = evolve::nix_file_editor::apply_semantic_edit(dir, edit, auto_format, nullptr); !applied) {
      return std::unexpected(
          Error(applied.error()).add_context(fmt::format("Failed to apply launchd items at {}", path)));
    }
  }
  return {};
}

}  // namespace

Result<shared_types::ConfigEditApplyResult> apply_launchd_items(const platform::AppHandle& app, std::string_view host,
                                                                const std::vector<shared_types::LaunchdItem>& items,
                                                                std::stop_token stop) {
  // What the front end sends only names the services: a fresh scan decides
  // what is written, and a refusal touches nothing.
  std::vector<shared_types::LaunchdItem> adopted;
  // An empty choice skips the scan, yet the run still makes and imports the module and finalizes
  // with a count of 0.
  if (!items.empty()) {
    const std::string config_dir = TRY(state::config_dir::get_config_dir(app));
    adopted = TRY(system::launchd_scanner::adoptable_items(items, host, config_dir));
  }
  const auto context = TRY(managed_edit::prepare_managed_edit(app));
  const std::filesystem::path dir = context.config_dir;
  logging::debug(kTarget, "[{}] Applying {} items with semantic edits", kLabel, items.size());
  const bool auto_format = state::ui_prefs::auto_format_nix_files(app);
  if (auto written = write_services(dir, adopted, auto_format); !written) {
    return std::unexpected(managed_edit::restore_after_failed_edit(context, kLabel, written.error()));
  }
  // finalize stores this status as the post-edit changes, so it is read after the last write. If
  // it cannot be read, the finished writes are taken back too.
  auto status = git::query::status(dir);
  if (!status) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, kLabel, Error(status.error()).add_context("Failed to get working tree status for evolve state")));
  }
  logging::debug(kTarget, "[{}] Complete \u2014 {} items applied", kLabel, items.size());
  return managed_edit::finalize_managed_edit(app, context, *status, kLabel, items.size(), stop);
}

}  // namespace ravlin::managed_edits::launchd_adopt
