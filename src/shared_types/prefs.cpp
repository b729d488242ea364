#include "shared_types/prefs.hpp"

namespace ravlin::shared_types {

using wire::field;

namespace {

void set_model(const std::optional<std::string>& provider, ModelMap& models, const std::string& model) {
  if (!provider) return;
  if (model.empty()) {
    models.erase(*provider);
  } else {
    models.insert_or_assign(*provider, model);
  }
}

template <typename T>
void take(const std::optional<T>& given, T& stored) {
  if (given) stored = *given;
}

template <typename T>
void take(const std::optional<T>& given, std::optional<T>& stored) {
  if (given) stored = *given;
}

}  // namespace

void GlobalPreferences::set_evolve_model(const std::string& model) { set_model(evolve_provider, evolve_models, model); }

void GlobalPreferences::set_summary_model(const std::string& model) {
  set_model(summary_provider, summary_models, model);
}

void GlobalPreferences::apply_ui_update(const UiPrefsUpdate& u) {
  // A provider comes before its model, so that both sent together put the
  // model under the new provider.
  take(u.summary_provider, summary_provider);
  if (u.summary_model) set_summary_model(*u.summary_model);
  take(u.evolve_provider, evolve_provider);
  if (u.evolve_model) set_evolve_model(*u.evolve_model);
  // Stored as sent: an empty text does not clear the address.
  take(u.ollama_api_base_url, ollama_api_base_url);
  take(u.openai_compatible_api_base_url, openai_compatible_api_base_url);
  // Answering the consent question, either way, acknowledges its notice; an
  // explicit acknowledgement sent along wins.
  if (u.send_diagnostics) {
    send_diagnostics = *u.send_diagnostics;
    diagnostics_notice_acknowledged = true;
  }
  take(u.diagnostics_notice_acknowledged, diagnostics_notice_acknowledged);
  take(u.confirm_build, confirm_build);
  take(u.confirm_clear, confirm_clear);
  take(u.confirm_rollback, confirm_rollback);
  take(u.auto_summarize_on_focus, auto_summarize_on_focus);
  take(u.scan_homebrew_on_startup, scan_homebrew_on_startup);
  take(u.default_to_diff_tab, default_to_diff_tab);
  take(u.experimental_spinning_mascot, experimental_spinning_mascot);
  take(u.experimental_streaming_evolve, experimental_streaming_evolve);
  take(u.developer_mode, developer_mode);
  if (u.pinned_version.given()) pinned_version = *u.pinned_version.change();
  take(u.update_channel, update_channel);
  take(u.git_auto_update, git_auto_update);
  if (u.feature_flag_overrides.given()) feature_flag_overrides = *u.feature_flag_overrides.change();
  take(u.auto_format_nix_files, auto_format_nix_files);
}

UiPrefs GlobalPreferences::to_ui_prefs_base() const {
  UiPrefs p;
  p.ollama_api_base_url = ollama_api_base_url;
  p.openai_compatible_api_base_url = openai_compatible_api_base_url;
  p.summary_provider = summary_provider;
  p.summary_models = summary_models;
  p.evolve_provider = evolve_provider;
  p.evolve_models = evolve_models;
  p.send_diagnostics = send_diagnostics;
  p.diagnostics_notice_acknowledged = diagnostics_notice_acknowledged;
  p.confirm_build = confirm_build;
  p.confirm_clear = confirm_clear;
  p.confirm_rollback = confirm_rollback;
  p.auto_summarize_on_focus = auto_summarize_on_focus;
  p.scan_homebrew_on_startup = scan_homebrew_on_startup;
  p.default_to_diff_tab = default_to_diff_tab;
  p.experimental_spinning_mascot = experimental_spinning_mascot;
  p.experimental_streaming_evolve = experimental_streaming_evolve;
  p.developer_mode = developer_mode;
  p.pinned_version = pinned_version;
  p.update_channel = update_channel;
  p.git_auto_update = git_auto_update;
  p.feature_flag_overrides = feature_flag_overrides;
  p.auto_format_nix_files = auto_format_nix_files;
  return p;
}

const wire::EnumInfo<UpdateChannel>& wire_info(wire::Tag<UpdateChannel>) {
  static const auto info = wire::enumeration<UpdateChannel>(
      "UpdateChannel", "Auto-update channel selected for release-mode builds.",
      {{UpdateChannel::Stable, "stable"}, {UpdateChannel::Develop, "develop"}});
  return info;
}

const wire::EnumInfo<GitAutoUpdate>& wire_info(wire::Tag<GitAutoUpdate>) {
  static const auto info = wire::enumeration<GitAutoUpdate>(
      "GitAutoUpdate", "How ravlin handles updates available from the configuration Git repository.",
      {{GitAutoUpdate::Off, "off"}, {GitAutoUpdate::Confirm, "confirm"}, {GitAutoUpdate::Automatic, "automatic"}});
  return info;
}

// Every key may be missing and then takes the default above; the array form
// may stop early for the same reason.
const wire::RecordInfo<GlobalPreferences>& wire_info(wire::Tag<GlobalPreferences>) {
  using P = GlobalPreferences;
  static const auto info = wire::record<P>(
      "GlobalPreferences", "Preferences local to this app installation.",
      {
          field<&P::host_attr>("hostAttr", "The nix-darwin host attribute (the `darwinConfigurations` entry) that is built.")
              .or_default(),
          field<&P::config_dir>("configDir", "The configuration directory in use.").or_default(),
          field<&P::repo_root>("repoRoot", "Cached root of the git repository that holds the configuration directory.")
              .or_default(),
          field<&P::send_diagnostics>("sendDiagnostics",
                                      "The user's consent to send diagnostics (error reports and telemetry).")
              .or_default(),
          field<&P::diagnostics_notice_acknowledged>(
              "diagnosticsNoticeAcknowledged",
              "True once the user has seen the one-time notice about diagnostics consent, shown on the first\n"
              "launch after diagnostics became on by default.")
              .or_default(),
          field<&P::evolve_provider>("evolveProvider", "The AI provider chosen for evolutions.").or_default(),
          field<&P::evolve_model>("evolveModel",
                                  "Deprecated single model from before the per-provider map. Kept only so that\n"
                                  "settings written by older versions still load; read only by the load-time\n"
                                  "migration into `evolveModels`, which clears it.")
              .or_default(),
          field<&P::evolve_models>("evolveModels",
                                   "Remembered evolve model per provider identifier. A missing entry means the\n"
                                   "provider's default model is used. Never holds an empty string.")
              .or_default(),
          field<&P::summary_provider>("summaryProvider", "The AI provider chosen for change summaries.").or_default(),
          field<&P::summary_model>("summaryModel",
                                   "Deprecated single summary model; same rule as `evolveModel`, migrated into\n"
                                   "`summaryModels`.")
              .or_default(),
          field<&P::summary_models>("summaryModels",
                                    "Remembered summary model per provider identifier; same rules as `evolveModels`.")
              .or_default(),
          field<&P::ollama_api_base_url>("ollamaApiBaseUrl", "Base URL of the Ollama server.").or_default(),
          field<&P::openai_compatible_api_base_url>("openaiCompatibleApiBaseUrl",
                                                    "Base URL of an OpenAI-compatible server.")
              .or_default(),
          field<&P::confirm_build>("confirmBuild", "Front-end setting: ask before building.").or_default(),
          field<&P::confirm_clear>("confirmClear", "Front-end setting: ask before clearing.").or_default(),
          field<&P::confirm_rollback>("confirmRollback", "Front-end setting: ask before a rollback.").or_default(),
          field<&P::auto_summarize_on_focus>("autoSummarizeOnFocus",
                                             "Front-end setting: summarise changes when the window gains focus.")
              .or_default(),
          field<&P::scan_homebrew_on_startup>("scanHomebrewOnStartup", "Front-end setting: scan Homebrew at start-up.")
              .or_default(),
          field<&P::default_to_diff_tab>("defaultToDiffTab", "Front-end setting: open the diff tab first.").or_default(),
          field<&P::experimental_spinning_mascot>("experimentalSpinningMascot", "Experimental: show the mascot window.")
              .or_default(),
          field<&P::experimental_streaming_evolve>("experimentalStreamingEvolve",
                                                   "Experimental: stream the agent's model output during an evolution.")
              .or_default(),
          field<&P::developer_mode>("developerMode", "Developer mode of the application.").or_default(),
          field<&P::pinned_version>("pinnedVersion",
                                    "Application version pinned through the updater; cleared by\n"
                                    "`clear_pinned_version`.")
              .or_default(),
          field<&P::update_channel>("updateChannel", "Release channel for application updates.").or_default(),
          field<&P::git_auto_update>("gitAutoUpdate",
                                     "How updates available from the configuration repository's upstream are handled.")
              .or_default(),
          field<&P::feature_flag_overrides>("featureFlagOverrides",
                                            "Per-feature-flag overrides (flag name to value) for the front end; the\n"
                                            "back end stores them, returns them and replaces them whole.")
              .or_default(),
          field<&P::pending_import_dir>(
              "pendingImportDir",
              "Root of an import clone that waits for the user to choose which of its flake directories to\n"
              "use. Recorded so that an abandoned choice is discarded by the next import or an onboarding\n"
              "reset instead of being left behind; cleared when the import is finalised or discarded.")
              .or_default(),
          field<&P::auto_format_nix_files>(
              "autoFormatNixFiles", "Whether Nix files are formatted automatically when the configuration is changed.")
              .or_default(),
      });
  return info;
}

const wire::RecordInfo<UiPrefs>& wire_info(wire::Tag<UiPrefs>) {
  using P = UiPrefs;
  static const auto info = wire::record<P>(
      "UiPrefs", "The settings screen's view of the preferences.",
      {
          field<&P::openrouter_api_key>("openrouterApiKey").redacted(),
          field<&P::openai_api_key>("openaiApiKey").redacted(),
          field<&P::ollama_api_base_url>("ollamaApiBaseUrl"),
          field<&P::openai_compatible_api_base_url>("openaiCompatibleApiBaseUrl"),
          field<&P::openai_compatible_api_key>("openaiCompatibleApiKey").redacted(),
          field<&P::summary_provider>("summaryProvider"),
          field<&P::summary_models>("summaryModels"),
          field<&P::evolve_provider>("evolveProvider"),
          field<&P::evolve_models>("evolveModels"),
          field<&P::max_iterations>("maxIterations"),
          field<&P::max_token_budget>("maxTokenBudget"),
          field<&P::max_build_attempts>("maxBuildAttempts"),
          field<&P::max_output_tokens>("maxOutputTokens"),
          field<&P::send_diagnostics>("sendDiagnostics"),
          field<&P::diagnostics_notice_acknowledged>("diagnosticsNoticeAcknowledged"),
          field<&P::confirm_build>("confirmBuild"),
          field<&P::confirm_clear>("confirmClear"),
          field<&P::confirm_rollback>("confirmRollback"),
          field<&P::auto_summarize_on_focus>("autoSummarizeOnFocus"),
          field<&P::scan_homebrew_on_startup>("scanHomebrewOnStartup"),
          field<&P::default_to_diff_tab>("defaultToDiffTab"),
          field<&P::experimental_spinning_mascot>("experimentalSpinningMascot"),
          field<&P::experimental_streaming_evolve>("experimentalStreamingEvolve"),
          field<&P::developer_mode>("developerMode"),
          field<&P::pinned_version>("pinnedVersion"),
          field<&P::update_channel>("updateChannel"),
          field<&P::git_auto_update>("gitAutoUpdate"),
          field<&P::feature_flag_overrides>("featureFlagOverrides"),
          field<&P::auto_format_nix_files>("autoFormatNixFiles"),
      });
  return info;
}

// No key is required, but the array form must hold all 31 elements: the
// fields are optional, not defaulted.
const wire::RecordInfo<UiPrefsUpdate>& wire_info(wire::Tag<UiPrefsUpdate>) {
  using U = UiPrefsUpdate;
  static const auto info = wire::record<U>(
      "UiPrefsUpdate", "A partial update of the preferences from the settings screen.",
      {
          field<&U::openrouter_api_key>("openrouterApiKey").redacted(),
          field<&U::openai_api_key>("openaiApiKey").redacted(),
          field<&U::evolve_provider>("evolveProvider"),
          field<&U::evolve_model>("evolveModel"),
          field<&U::summary_provider>("summaryProvider"),
          field<&U::summary_model>("summaryModel"),
          field<&U::max_iterations>("maxIterations"),
          field<&U::max_token_budget>("maxTokenBudget"),
          field<&U::max_build_attempts>("maxBuildAttempts"),
          field<&U::max_output_tokens>("maxOutputTokens"),
          field<&U::ollama_api_base_url>("ollamaApiBaseUrl"),
          field<&U::openai_compatible_api_base_url>("openaiCompatibleApiBaseUrl"),
          field<&U::openai_compatible_api_key>("openaiCompatibleApiKey").redacted(),
          field<&U::send_diagnostics>("sendDiagnostics"),
          field<&U::diagnostics_notice_acknowledged>("diagnosticsNoticeAcknowledged"),
          field<&U::confirm_build>("confirmBuild"),
          field<&U::confirm_clear>("confirmClear"),
          field<&U::confirm_rollback>("confirmRollback"),
          field<&U::auto_summarize_on_focus>("autoSummarizeOnFocus"),
          field<&U::scan_homebrew_on_startup>("scanHomebrewOnStartup"),
          field<&U::default_to_diff_tab>("defaultToDiffTab"),
          field<&U::experimental_spinning_mascot>("experimentalSpinningMascot"),
          field<&U::experimental_streaming_evolve>("experimentalStreamingEvolve"),
          field<&U::developer_mode>("developerMode"),
          field<&U::pinned_version>("pinnedVersion").skip_if_absent(),
          field<&U::update_channel>("updateChannel"),
          field<&U::git_auto_update>("gitAutoUpdate"),
          field<&U::feature_flag_overrides>("featureFlagOverrides").skip_if_absent(),
          field<&U::onboarding_mac_scanned_at>("onboardingMacScannedAt"),
          field<&U::onboarding_login_decided>("onboardingLoginDecided"),
          field<&U::auto_format_nix_files>("autoFormatNixFiles"),
      });
  return info;
}

const wire::RecordInfo<UpdateInfo>& wire_info(wire::Tag<UpdateInfo>) {
  static const auto info = wire::record<UpdateInfo>(
      "UpdateInfo", "Lightweight update metadata returned by the channel-aware updater command.",
      {
          field<&UpdateInfo::channel>("channel", "Channel whose manifest produced this update."),
          field<&UpdateInfo::version>("version", "Version advertised by the channel manifest."),
          field<&UpdateInfo::notes>("notes", "Release notes from the channel manifest, when available."),
      });
  return info;
}

}  // namespace ravlin::shared_types
