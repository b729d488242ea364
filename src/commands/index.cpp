#include "commands/index.hpp"

#include <algorithm>
#include <array>

namespace ravlin::commands {

namespace {

constexpr std::array kIndex = std::to_array<IndexEntry>({
    {"abort_restore", Mode::Async, "darwin.abortRestore"},
    {"account_send_otp", Mode::Async, "account.sendOtp"},
    {"account_set_server_url", Mode::Async, "account.setServerUrl"},
    {"account_sign_in", Mode::Async, "account.signIn"},
    {"account_sign_in_web", Mode::Async, "account.signInWeb"},
    {"account_sign_out", Mode::Async, "account.signOut"},
    {"account_sign_up_web", Mode::Async, "account.signUpWeb"},
    {"account_status", Mode::Async, "account.status"},
    {"account_verify_otp", Mode::Async, "account.verifyOtp"},
    {"add_to_prompt_history", Mode::Async, "promptHistory.add"},
    {"apply_launchd_items", Mode::Async, "launchd.applyItems"},
    {"apply_system_defaults", Mode::Async, "scanner.applyDefaults"},
    {"check_cli_tools", Mode::AsyncNoArgs, "cli.checkTools"},
    {"check_update", Mode::Async, "updater.checkUpdate"},
    {"clear_cached_models", Mode::Async, "models.clearCached"},
    {"clear_evolve_state", Mode::Async, "evolveState.clear"},
    {"clear_pinned_version", Mode::Async, "updater.clearPinnedVersion"},
    {"darwin_activate_store_path", Mode::Async, "darwin.activateStorePath"},
    {"darwin_adopt_manual_changes", Mode::Async, "darwin.evolveFromManual"},
    {"darwin_apply_stream_start", Mode::Async, "darwin.applyStreamStart"},
    {"darwin_build_check", Mode::Async, "darwin.buildCheck"},
    {"darwin_evolve", Mode::Async, "darwin.evolve"},
    {"darwin_evolve_answer", Mode::Async, "darwin.evolveAnswer"},
    {"darwin_evolve_cancel", Mode::AsyncNoArgs, "darwin.evolveCancel"},
    {"darwin_rebuild_prefetch", Mode::Async, ""},
    {"dev_config_set", Mode::Async, "devConfigs.set"},
    {"dev_configs_schemas", Mode::Async, "devConfigs.schemas"},
    {"dev_configs_values", Mode::Async, "devConfigs.values"},
    {"developer_clear_stored_state", Mode::Async, ""},
    {"developer_send_test_notification", Mode::Async, ""},
    {"editor_read_file", Mode::Async, "editor.readFile"},
    {"editor_write_file", Mode::Async, "editor.writeFile"},
    {"evolve_mascot_hide", Mode::Async, "evolveMascot.hide"},
    {"evolve_mascot_show", Mode::Async, "evolveMascot.show"},
    {"feedback_gather_metadata", Mode::Async, "feedback.gatherMetadata"},
    {"feedback_is_available", Mode::Async, "feedback.isAvailable"},
    {"feedback_submit", Mode::Async, "feedback.submit"},
    {"finalize_apply", Mode::Async, "darwin.finalizeApply"},
    {"finalize_restore", Mode::Async, "darwin.finalizeRestore"},
    {"finalize_rollback", Mode::Async, "darwin.finalizeRollback"},
    {"find_change_map", Mode::Async, "summarizedChanges.findChangeMap"},
    {"flake_list_hosts", Mode::Async, "flake.listHosts"},
    {"generate_commit_message", Mode::Async, "summarizedChanges.generateCommitMessage"},
    {"generate_history_from", Mode::Async, "history.generateFrom"},
    {"get_cached_models", Mode::Async, "models.getCached"},
    {"get_change_map", Mode::Async, "summarizedChanges.getChangeMap"},
    {"get_evolve_state", Mode::Async, "evolveState.get"},
    {"get_git_state", Mode::Async, "git.state"},
    {"get_global_preferences", Mode::Async, "preferences.get"},
    {"get_history", Mode::Async, "history.get"},
    {"get_nix_install_state", Mode::Async, "nix.installState"},
    {"get_permissions", Mode::Async, "permissions.get"},
    {"get_prompt_history", Mode::Async, "promptHistory.get"},
    {"get_rebuild_status", Mode::Async, "darwin.rebuildStatus"},
    {"get_recommended_prompt", Mode::AsyncNoArgs, "scanner.getRecommendedPrompt"},
    {"git_commit", Mode::Async, "git.commit"},
    {"git_file_diff_contents", Mode::Async, "git.fileDiffContents"},
    {"git_status", Mode::Async, "git.status"},
    {"git_status_and_cache", Mode::Async, "git.statusAndCache"},
    {"homebrew_add_items", Mode::Async, "homebrew.addItems"},
    {"homebrew_apply_diff", Mode::Async, "homebrew.applyDiff"},
    {"homebrew_get_state_diff", Mode::Async, "homebrew.getStateDiff"},
    {"install_update", Mode::Async, "updater.installUpdate"},
    {"install_version", Mode::Async, "updater.installVersion"},
    {"list_cli_models", Mode::Async, "cli.listModels"},
    {"lsp_send", Mode::Async, "lsp.send"},
    {"lsp_start", Mode::Async, "lsp.start"},
    {"lsp_stop", Mode::AsyncNoArgs, "lsp.stop"},
    {"nix_check", Mode::Async, "nix.check"},
    {"nix_install_start", Mode::Async, ""},
    {"otel_forward_span", Mode::Async, ""},
    {"permissions_request", Mode::Async, "permissions.request"},
    {"prepare_restore", Mode::Async, "darwin.prepareRestore"},
    {"preview_indicator_get_state", Mode::AsyncNoArgs, "previewIndicator.getState"},
    {"preview_indicator_hide", Mode::Async, "previewIndicator.hide"},
    {"preview_indicator_show", Mode::Async, "previewIndicator.show"},
    {"preview_indicator_update", Mode::Async, "previewIndicator.update"},
    {"refresh_permissions", Mode::Async, "permissions.refresh"},
    {"relaunch_after_update", Mode::Sync, "updater.relaunch"},
    {"rollback_erase", Mode::Async, "darwin.rollbackErase"},
    {"scan_launchd_items", Mode::Async, "launchd.scanItems"},
    {"scan_system_defaults", Mode::Async, "scanner.scanDefaults"},
    {"set_cached_models", Mode::Async, "models.setCached"},
    {"set_has_uncommitted_changes", Mode::Async, ""},
    {"settings_export", Mode::Async, "settings.export"},
    {"settings_import", Mode::Async, "settings.import"},
    {"show_main_window", Mode::Async, ""},
    {"summarize_current", Mode::Async, "summarizedChanges.summarizeCurrent"},
    {"sync_pull", Mode::Async, "sync.pull"},
    {"sync_push", Mode::Async, "sync.push"},
    {"sync_status", Mode::Async, "sync.status"},
    {"ui_get_prefs", Mode::Async, ""},
    {"ui_set_prefs", Mode::Async, ""},
    {"verify_openai_api_key", Mode::Async, ""},
});

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Async:
      return "async";
    case Mode::AsyncNoArgs:
      return "async with no arguments";
    case Mode::Sync:
      return "sync";
  }
  return "async";
}

std::span<const IndexEntry> command_index() { return kIndex; }

const IndexEntry* find_in_index(std::string_view name) {
  const auto it = std::lower_bound(kIndex.begin(), kIndex.end(), name,
                                   [](const IndexEntry& e, std::string_view n) { return e.name < n; });
  if (it == kIndex.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace ravlin::commands
