#pragma once
// The installation-wide preferences: the stored record `GlobalPreferences`
// ("global-preferences.json", event "global_preferences_changed"), the
// settings screen's view of it (`UiPrefs`) and its partial update
// (`UiPrefsUpdate`), the two preference enumerations and the updater's
// `UpdateInfo`.
//
// Reading is lenient towards files of other versions (unknown keys skipped,
// missing keys take their defaults) and strict about a value of the wrong
// kind: the whole read fails. Stored files and front-end input refuse a
// repeated key (refuses_repeated_keys below): command arguments are read so,
// other text with wire::from_input_text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "wire/record.hpp"

namespace ravlin::shared_types {

using ModelMap = std::map<std::string, std::string>;  // provider identifier -> model

// Release channel of application updates.
enum class UpdateChannel { Stable, Develop };

// How updates available from the configuration repository's upstream are
// handled.
enum class GitAutoUpdate { Off, Confirm, Automatic };

struct UiPrefs;
struct UiPrefsUpdate;

struct GlobalPreferences {
  std::optional<std::string> host_attr;
  std::optional<std::string> config_dir;
  std::optional<std::string> repo_root;
  bool send_diagnostics = true;
  bool diagnostics_notice_acknowledged = false;
  std::optional<std::string> evolve_provider;
  std::optional<std::string> evolve_model;  // deprecated: read only by the load-time migration
  ModelMap evolve_models;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;  // deprecated: read only by the load-time migration
  ModelMap summary_models;
  std::optional<std::string> ollama_api_base_url;
  std::optional<std::string> openai_compatible_api_base_url;
  bool confirm_build = true;
  bool confirm_clear = true;
  bool confirm_rollback = true;
  bool auto_summarize_on_focus = false;
  bool scan_homebrew_on_startup = true;
  bool default_to_diff_tab = false;
  bool experimental_spinning_mascot = false;
  bool experimental_streaming_evolve = false;
  bool developer_mode = false;
  std::optional<std::string> pinned_version;
  UpdateChannel update_channel = UpdateChannel::Stable;
  GitAutoUpdate git_auto_update = GitAutoUpdate::Off;
  std::optional<ModelMap> feature_flag_overrides;  // flag name -> value; absent differs from empty
  std::optional<std::string> pending_import_dir;
  bool auto_format_nix_files = false;

  // Applies what the update gives, in a fixed order (a provider before its
  // model, `sendDiagnostics` before `diagnosticsNoticeAcknowledged`). API
  // keys, agent limits and onboarding facts of the update are left to their
  // own stores.
  void apply_ui_update(const UiPrefsUpdate& update);
  // Remembers the model of the chosen evolve (summary) provider; an empty
  // text forgets it so the provider's default applies again. Nothing happens
  // while no provider is chosen.
  void set_evolve_model(const std::string& model);
  void set_summary_model(const std::string& model);
  // The settings screen's view, with the API keys and agent limits left null
  // for the caller to fill.
  UiPrefs to_ui_prefs_base() const;

  bool operator==(const GlobalPreferences&) const = default;
};

// The settings screen's view of the preferences (reply of `ui_get_prefs`).
// Carries the three effective API keys: never log it.
struct UiPrefs {
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> ollama_api_base_url;
  std::optional<std::string> openai_compatible_api_base_url;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<std::string> summary_provider;
  ModelMap summary_models;
  std::optional<std::string> evolve_provider;
  ModelMap evolve_models;
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint32_t> max_token_budget;
  std::optional<std::uint64_t> max_build_attempts;
  std::optional<std::uint64_t> max_output_tokens;
  bool send_diagnostics = true;
  bool diagnostics_notice_acknowledged = false;
  bool confirm_build = true;
  bool confirm_clear = true;
  bool confirm_rollback = true;
  bool auto_summarize_on_focus = false;
  bool scan_homebrew_on_startup = true;
  bool default_to_diff_tab = false;
  bool experimental_spinning_mascot = false;
  bool experimental_streaming_evolve = false;
  bool developer_mode = false;
  std::optional<std::string> pinned_version;
  UpdateChannel update_channel = UpdateChannel::Stable;
  GitAutoUpdate git_auto_update = GitAutoUpdate::Off;
  std::optional<ModelMap> feature_flag_overrides;
  bool auto_format_nix_files = false;
  bool operator==(const UiPrefs&) const = default;
};

// A partial update from the settings screen (argument `prefs` of
// `ui_set_prefs`). Every key may be missing; null means the same as missing,
// except for the two clearable keys, where null asks to clear the stored
// value. Carries API keys: never log it.
struct UiPrefsUpdate {
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> evolve_provider;
  std::optional<std::string> evolve_model;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint32_t> max_token_budget;
  std::optional<std::uint64_t> max_build_attempts;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> ollama_api_base_url;
  std::optional<std::string> openai_compatible_api_base_url;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<bool> send_diagnostics;
  std::optional<bool> diagnostics_notice_acknowledged;
  std::optional<bool> confirm_build;
  std::optional<bool> confirm_clear;
  std::optional<bool> confirm_rollback;
  std::optional<bool> auto_summarize_on_focus;
  std::optional<bool> scan_homebrew_on_startup;
  std::optional<bool> default_to_diff_tab;
  std::optional<bool> experimental_spinning_mascot;
  std::optional<bool> experimental_streaming_evolve;
  std::optional<bool> developer_mode;
  wire::Clearable<std::string> pinned_version;
  std::optional<UpdateChannel> update_channel;
  std::optional<GitAutoUpdate> git_auto_update;
  wire::Clearable<ModelMap> feature_flag_overrides;
  std::optional<std::int64_t> onboarding_mac_scanned_at;  // Unix seconds
  std::optional<bool> onboarding_login_decided;
  std::optional<bool> auto_format_nix_files;
  bool operator==(const UiPrefsUpdate&) const = default;
};

// Update metadata of the channel-aware updater command.
struct UpdateInfo {
  UpdateChannel channel = UpdateChannel::Stable;
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};

const wire::EnumInfo<UpdateChannel>& wire_info(wire::Tag<UpdateChannel>);
const wire::EnumInfo<GitAutoUpdate>& wire_info(wire::Tag<GitAutoUpdate>);
const wire::RecordInfo<GlobalPreferences>& wire_info(wire::Tag<GlobalPreferences>);
const wire::RecordInfo<UiPrefs>& wire_info(wire::Tag<UiPrefs>);
const wire::RecordInfo<UiPrefsUpdate>& wire_info(wire::Tag<UiPrefsUpdate>);
constexpr bool refuses_repeated_keys(wire::Tag<GlobalPreferences>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<UiPrefsUpdate>) { return true; }
const wire::RecordInfo<UpdateInfo>& wire_info(wire::Tag<UpdateInfo>);

}  // namespace ravlin::shared_types
