/*
 * Applies partial updates from the settings screen to the stored preferences, copies them into the
 * screen's view, and describes the records and enumerations to the wire layer. Preferences common
 * to the three records come from the X-macro lists in the header; small macros here turn each line
 * into an update step, a copy or a field description. The remaining members are written out by
 * hand and need an entry in each place that concerns them. Field order matters throughout, since
 * the records also have an array form that goes by position.
 */
#include "shared_types/prefs.hpp"

namespace ravlin::shared_types {

using wire::field;

namespace {

// Keeps the map free of empty model names: an empty text removes the provider's entry instead of
// storing it. With provider "a" and {a: "x"}, the model "y" gives {a: "y"} and "" gives {}.
// Entries of other providers are not touched, and without a provider there is no key to store
// under.
void set_model(const std::optional<std::string>& provider, ModelMap& models, const std::string& model) {
  if (!provider) return;
  if (model.empty()) {
    models.erase(*provider);
  } else {
    models.insert_or_assign(*provider, model);
  }
}

// For a preference that always holds a value: an absent update leaves it as it is.
template <typename T>
void take(const std::optional<T>& given, T& stored) {
  if (given) stored = *given;
}

// For a stored value that may be absent but that an update cannot clear: an empty `given` means
// "not sent". The overload above does not compete here, because its T would have to be both the
// inner type and the optional.
template <typename T>
void take(const std::optional<T>& given, std::optional<T>& stored) {
  if (given) stored = *given;
}

// Tells three cases apart where a plain optional knows two. With "1.2" stored, a missing key keeps
// "1.2", null stores an empty optional, and "1.3" replaces it.
template <typename T>
void take(const wire::Clearable<T>& given, std::optional<T>& stored) {
  if (given.given()) stored = *given.change();
}

// False unless the specialization below matches, so a type counts as clearable only when it is
// exactly a wire::Clearable.
template <typename T>
constexpr bool is_clearable = false;
template <typename T>
constexpr bool is_clearable<wire::Clearable<T>> = true;

// A field of the update; a clearable one is left out of the written object
// while it is not given, so that it stays apart from a request to clear.
template <auto Member, typename T>
wire::Field<UiPrefsUpdate> update_field(std::string_view key) {
  // T is the preference's stored type, not the type of the update's member:
  // std::optional<std::string> maps to a Clearable and is skipped while absent, bool maps to
  // std::optional<bool> and is not. The plain optional needs no such care, since null and missing
  // mean the same for it.
  if constexpr (is_clearable<PreferenceUpdate<T>>) return field<Member>(key).skip_if_absent();
  else return field<Member>(key);
}

// What a line of the preference lists (prefs.hpp) becomes in the update step,
// the view copy and the descriptions of the three records.
#define RAVLIN_APPLY_PREFERENCE(member, type, default_value, key, doc) take(u.member, member);
// These macros rely on names at the place of use: `u` or `p` for the objects, and the aliases `P`
// or `U` for the record types.
#define RAVLIN_COPY_PREFERENCE(member, type, default_value, key, doc) p.member = member;
// Ends in a comma, as the two field macros below do, so an expanded list is followed directly by
// the next field without a comma of its own. After the last list the comma is a trailing one,
// which a braced list allows.
#define RAVLIN_STORED_PREFERENCE_FIELD(member, type, default_value, key, doc) field<&P::member>(key, doc).or_default(),
#define RAVLIN_VIEW_PREFERENCE_FIELD(member, type, default_value, key, doc) field<&P::member>(key),
// Passes on `type` because the member's own type no longer shows the stored type. A type in the
// lists must contain no bare comma, or the preprocessor would split it into two arguments; the
// ModelMap alias avoids that.
#define RAVLIN_UPDATE_PREFERENCE_FIELD(member, type, default_value, key, doc) update_field<&U::member, type>(key),

}  // namespace

void GlobalPreferences::set_evolve_model(const std::string& model) { set_model(evolve_provider, evolve_models, model); }

void GlobalPreferences::set_summary_model(const std::string& model) {
  set_model(summary_provider, summary_models, model);
}

// The update's single `evolve_model` and `summary_model` go into the per-provider maps, not into
// the deprecated members of the same name, which this method leaves alone.
void GlobalPreferences::apply_ui_update(const UiPrefsUpdate& u) {
  // A provider comes before its model, so that both sent together put the
  // model under the new provider.
  take(u.summary_provider, summary_provider);
  // With provider "a" stored, an update of provider "b" and model "m" stores "m" under "b" and
  // keeps what "a" had. Changing only the provider leaves the map as it is, so switching back
  // finds the old model again.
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
    // Set for a refusal as well as for consent. An update with `sendDiagnostics` false and no
    // acknowledgement therefore ends with false and true.
    diagnostics_notice_acknowledged = true;
  }
  // Has to stay below the block above: run earlier, an explicit false sent together with
  // `sendDiagnostics` would be overwritten by true.
  take(u.diagnostics_notice_acknowledged, diagnostics_notice_acknowledged);
  // A map preference is replaced, not merged: with overrides {x: "1", y: "2"} stored, sending {x:
  // "3"} leaves only x.
  RAVLIN_SHARED_PREFERENCES(RAVLIN_APPLY_PREFERENCE)
  RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_APPLY_PREFERENCE)
}

// The host attribute, directories, pending import and deprecated models have no place in the view
// and are not copied. A new member outside the shared lists needs its own line here, or the view
// shows its starting value instead of the stored one.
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
  RAVLIN_SHARED_PREFERENCES(RAVLIN_COPY_PREFERENCE)
  RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_COPY_PREFERENCE)
  return p;
}

const wire::EnumInfo<UpdateChannel>& wire_info(wire::Tag<UpdateChannel>) {
  // The texts are also what the stored preferences file holds, so renaming one puts existing files
  // out of step with the code. The same goes for GitAutoUpdate below.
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
  // The deprecated `evolveModel` and `summaryModel` must keep their entries: unknown keys are
  // skipped on reading, so without them an old file's model would be lost before the migration
  // could see it. `pendingImportDir` stands between the two shared lists, which keeps its position
  // when a preference is added to the second one.
  static const auto info = wire::record<P>(
      "GlobalPreferences", "Preferences local to this app installation.",
      {field<&P::host_attr>("hostAttr",
                            "The nix-darwin host attribute (the `darwinConfigurations` entry) that is built.")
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
       RAVLIN_SHARED_PREFERENCES(RAVLIN_STORED_PREFERENCE_FIELD) field<&P::pending_import_dir>(
           "pendingImportDir",
           "Root of an import clone that waits for the user to choose which of its flake directories to\n"
           "use. Recorded so that an abandoned choice is discarded by the next import or an onboarding\n"
           "reset instead of being left behind; cleared when the import is finalised or discarded.")
           .or_default(),
       RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_STORED_PREFERENCE_FIELD)});
  return info;
}

const wire::RecordInfo<UiPrefs>& wire_info(wire::Tag<UiPrefs>) {
  using P = UiPrefs;
  // The view is only sent out, so its fields carry no defaults. The three API keys are marked
  // redacted() and so must be any further secret added here. The order differs from that of the
  // update below, with summary before evolve, so the array form of one does not fit the other.
  static const auto info = wire::record<P>(
      "UiPrefs", "The settings screen's view of the preferences.",
      {field<&P::openrouter_api_key>("openrouterApiKey").redacted(),
       field<&P::openai_api_key>("openaiApiKey").redacted(), field<&P::ollama_api_base_url>("ollamaApiBaseUrl"),
       field<&P::openai_compatible_api_base_url>("openaiCompatibleApiBaseUrl"),
       field<&P::openai_compatible_api_key>("openaiCompatibleApiKey").redacted(),
       field<&P::summary_provider>("summaryProvider"), field<&P::summary_models>("summaryModels"),
       field<&P::evolve_provider>("evolveProvider"), field<&P::evolve_models>("evolveModels"),
       field<&P::max_iterations>("maxIterations"), field<&P::max_token_budget>("maxTokenBudget"),
       field<&P::max_build_attempts>("maxBuildAttempts"), field<&P::max_output_tokens>("maxOutputTokens"),
       field<&P::send_diagnostics>("sendDiagnostics"),
       field<&P::diagnostics_notice_acknowledged>("diagnosticsNoticeAcknowledged"),
       RAVLIN_SHARED_PREFERENCES(RAVLIN_VIEW_PREFERENCE_FIELD)
           RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_VIEW_PREFERENCE_FIELD)});
  return info;
}

// No key is required, but the array form must hold every element: the
// fields are optional, not defaulted.
const wire::RecordInfo<UiPrefsUpdate>& wire_info(wire::Tag<UiPrefsUpdate>) {
  using U = UiPrefsUpdate;
  // The array form has 31 positions: 15 own fields, 13 from the first shared list, the 2
  // onboarding facts and 1 from the last list. Shared fields go through update_field, which keeps
  // a clearable preference that was not sent distinct from one sent as null.
  static const auto info = wire::record<U>(
      "UiPrefsUpdate", "A partial update of the preferences from the settings screen.",
      {field<&U::openrouter_api_key>("openrouterApiKey").redacted(),
       field<&U::openai_api_key>("openaiApiKey").redacted(), field<&U::evolve_provider>("evolveProvider"),
       field<&U::evolve_model>("evolveModel"), field<&U::summary_provider>("summaryProvider"),
       field<&U::summary_model>("summaryModel"), field<&U::max_iterations>("maxIterations"),
       field<&U::max_token_budget>("maxTokenBudget"), field<&U::max_build_attempts>("maxBuildAttempts"),
       field<&U::max_output_tokens>("maxOutputTokens"), field<&U::ollama_api_base_url>("ollamaApiBaseUrl"),
       field<&U::openai_compatible_api_base_url>("openaiCompatibleApiBaseUrl"),
       field<&U::openai_compatible_api_key>("openaiCompatibleApiKey").redacted(),
       field<&U::send_diagnostics>("sendDiagnostics"),
       field<&U::diagnostics_notice_acknowledged>("diagnosticsNoticeAcknowledged"),
       RAVLIN_SHARED_PREFERENCES(RAVLIN_UPDATE_PREFERENCE_FIELD)
           field<&U::onboarding_mac_scanned_at>("onboardingMacScannedAt"),
       field<&U::onboarding_login_decided>("onboardingLoginDecided"),
       RAVLIN_SHARED_PREFERENCES_AT_END(RAVLIN_UPDATE_PREFERENCE_FIELD)});
  return info;
}

const wire::RecordInfo<UpdateInfo>& wire_info(wire::Tag<UpdateInfo>) {
  // `channel` is written with the texts of the UpdateChannel enumeration above, the same ones the
  // `updateChannel` preference uses, so the two can be compared directly.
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
