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

// The member of UiPrefsUpdate for a preference of type T: missing (or null)
// leaves the stored value, a value replaces it; for a preference that may
// hold no value, null asks to clear it.
template <typename T>
struct PreferenceUpdateOf {
  using type = std::optional<T>;
};
template <typename T>
struct PreferenceUpdateOf<std::optional<T>> {
  using type = wire::Clearable<T>;
};
template <typename T>
using PreferenceUpdate = typename PreferenceUpdateOf<T>::type;

// The preferences that the settings screen shows and changes as they are
// stored, each declared once: a member of GlobalPreferences (with the default
// and doc text given here, read as the default when its key is missing), of
// UiPrefs (a copy of the stored value) and of UiPrefsUpdate (its
// PreferenceUpdate), applied by an update in this order. One line each:
// X(member, type, default, key, doc text).
//
// The first list stands in every record after the record's own fields of
// providers, models and diagnostics; the second ends every record. A new
// preference goes at the end of the second list, so that the array forms of
// the records keep their positions.
#define RAVLIN_SHARED_PREFERENCES(X)                                                                                   \
  X(confirm_build, bool, true, "confirmBuild", "Front-end setting: ask before building.")                              \
  X(confirm_clear, bool, true, "confirmClear", "Front-end setting: ask before clearing.")                              \
  X(confirm_rollback, bool, true, "confirmRollback", "Front-end setting: ask before a rollback.")                      \
  X(auto_summarize_on_focus, bool, false, "autoSummarizeOnFocus",                                                      \
    "Front-end setting: summarise changes when the window gains focus.")                                               \
  X(scan_homebrew_on_startup, bool, true, "scanHomebrewOnStartup", "Front-end setting: scan Homebrew at start-up.")    \
  X(default_to_diff_tab, bool, false, "defaultToDiffTab", "Front-end setting: open the diff tab first.")               \
  X(experimental_spinning_mascot, bool, false, "experimentalSpinningMascot", "Experimental: show the mascot window.")  \
  X(experimental_streaming_evolve, bool, false, "experimentalStreamingEvolve",                                         \
    "Experimental: stream the agent's model output during an evolution.")                                              \
  X(developer_mode, bool, false, "developerMode", "Developer mode of the application.")                                \
  X(pinned_version, std::optional<std::string>, std::nullopt, "pinnedVersion",                                         \
    "Application version pinned through the updater; cleared by\n"                                                     \
    "`clear_pinned_version`.")                                                                                         \
  X(update_channel, UpdateChannel, UpdateChannel::Stable, "updateChannel", "Release channel for application updates.") \
  X(git_auto_update, GitAutoUpdate, GitAutoUpdate::Off, "gitAutoUpdate",                                               \
    "How updates available from the configuration repository's upstream are handled.")                                 \
  X(feature_flag_overrides, std::optional<ModelMap>, std::nullopt, "featureFlagOverrides",                             \
    "Per-feature-flag overrides (flag name to value) for the front end; the\n"                                         \
    "back end stores them, returns them and replaces them whole.")
#define RAVLIN_SHARED_PREFERENCES_AT_END(X)                   \
  X(auto_format_nix_files, bool, false, "autoFormatNixFiles", \
    "Whether Nix files are formatted automatically when the configuration is changed.")

#define RAVLIN_PREFERENCE_MEMBER(member, type, default_value, key, doc) type member = default_value;
#define RAVLIN_PREFERENCE_UPDATE_MEMBER(member, type, default_value, key, doc) PreferenceUpdate<type> member;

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
  RAVLIN_SHARED_PREFERENCES(RAVLIN_PREFERENCE_MEMBER)
  std::optional<std::string> pending_import_dir;
  RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_PREFERENCE_MEMBER)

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
  RAVLIN_SHARED_PREFERENCES(RAVLIN_PREFERENCE_MEMBER)
  RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_PREFERENCE_MEMBER)
  bool operator==(const UiPrefs&) const = default;
};

// A partial update from the settings screen (argument `prefs` of
// `ui_set_prefs`). Every key may be missing; null means the same as missing,
// except for the clearable keys (the shared preferences that may hold no
// value), where null asks to clear the stored value. Carries API keys: never
// log it.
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
  RAVLIN_SHARED_PREFERENCES(RAVLIN_PREFERENCE_UPDATE_MEMBER)
  std::optional<std::int64_t> onboarding_mac_scanned_at;  // Unix seconds
  std::optional<bool> onboarding_login_decided;
  RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_PREFERENCE_UPDATE_MEMBER)
  bool operator==(const UiPrefsUpdate&) const = default;
};

#undef RAVLIN_PREFERENCE_MEMBER
#undef RAVLIN_PREFERENCE_UPDATE_MEMBER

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
