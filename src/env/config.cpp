/*
 * Resolves the environment settings by walking one table, kFields, whose rows tie a JSON key and a
 * variable name to a member of the record. resolve() visits the rows in order and, according to
 * the row's kind, sends each to resolve_text or resolve_flag, which try the sources from strongest
 * to weakest. debug_string walks the same table, so a row's secret mark also decides what a log
 * may show. A new setting therefore needs both a member and a row.
 */
#include "env/config.hpp"

#include <ostream>

#include <fmt/format.h>

#include "env/settings_panel.hpp"
#include "env/sources.hpp"
#include "utils/text.hpp"

namespace ravlin::env::config {

namespace {

using S = RavlinEnvSettings;

// Fills the text pointer and leaves the boolean one null; flag() does the reverse. Code that uses
// a row must check kind first, since following the null member pointer is undefined.
constexpr FieldInfo text(std::string_view key, std::string_view var, std::string S::*member, bool secret = false,
                         bool compiled_in = false) {
  return FieldInfo{key, var, FieldKind::Text, secret, compiled_in, member, nullptr};
}

constexpr FieldInfo flag(std::string_view key, std::string_view var, bool S::*member) {
  return FieldInfo{key, var, FieldKind::Boolean, false, false, nullptr, member};
}

// The feedback token, the error-report DSN (its user part is a project key)
// and the analytics key are build tokens; the three API keys are the user's.
const std::array<FieldInfo, 24> kFields{{
    text("viteServerUrl", "VITE_SERVER_URL", &S::vite_server_url, false, true),
    text("submittedFeedbackDsn", "SUBMITTED_FEEDBACK_DSN", &S::submitted_feedback_dsn, true, true),
    text("sentryDsn", "SENTRY_DSN", &S::sentry_dsn, true, true),
    text("ravlinEnv", "RAVLIN_ENV", &S::ravlin_env, false, true),
    text("ravlinVersion", "RAVLIN_VERSION", &S::ravlin_version, false, true),
    flag("disableUpdater", "RAVLIN_DISABLE_UPDATER", &S::disable_updater),
    flag("skipPermissions", "VITE_RAVLIN_SKIP_PERMISSIONS", &S::skip_permissions),
    flag("debugSkipRestoreAll", "DEBUG_SKIP_RESTORE_ALL", &S::debug_skip_restore_all),
    text("evolutionMemoryStrategy", "RAVLIN_EVOLUTION_MEMORY_STRATEGY", &S::evolution_memory_strategy),
    text("defaultSummaryProvider", "SUMMARY_AI_PROVIDER", &S::default_summary_provider),
    text("defaultSummaryModel", "SUMMARY_MODEL", &S::default_summary_model),
    text("defaultEvolveProvider", "EVOLVE_PROVIDER", &S::default_evolve_provider),
    text("defaultEvolveModel", "EVOLVE_MODEL", &S::default_evolve_model),
    text("ollamaApiBase", "OLLAMA_API_BASE", &S::ollama_api_base),
    text("openaiCompatibleApiBase", "VLLM_API_BASE", &S::openai_compatible_api_base),
    text("openaiApiKey", "OPENAI_API_KEY", &S::openai_api_key, true),
    text("openrouterApiKey", "OPENROUTER_API_KEY", &S::openrouter_api_key, true),
    text("openaiCompatibleApiKey", "VLLM_API_KEY", &S::openai_compatible_api_key, true),
    text("vitePosthogKey", "VITE_POSTHOG_KEY", &S::vite_posthog_key, true),
    text("vitePosthogHost", "VITE_POSTHOG_HOST", &S::vite_posthog_host),
    flag("viteRavlinFilesystem", "VITE_RAVLIN_FILESYSTEM", &S::vite_ravlin_filesystem),
    flag("recordCompletions", "RAVLIN_RECORD_COMPLETIONS", &S::record_completions),
    text("completionLogDir", "RAVLIN_COMPLETION_LOG_DIR", &S::completion_log_dir),
    text("logfile", "RAVLIN_LOGFILE", &S::logfile),
}};

// Returns a pointer into the caller's profile, valid only while that profile lives. A missing
// profile, one that is not an object and an absent key all give null.
const nlohmann::json* profile_value(const std::optional<nlohmann::json>& profile, std::string_view key) {
  if (!profile || !profile->is_object()) return nullptr;
  auto it = profile->find(key);
  return it == profile->end() ? nullptr : &*it;
}

std::string resolve_text(const FieldInfo& field, const std::optional<nlohmann::json>& profile,
                         const std::string& fallback) {
  // The first source with a value wins and ends the search. If the variable is "a" and the profile
  // says "b", the result is "a"; with the variable unset and nothing compiled in, it is "b".
  if (auto v = sources::trimmed_env(field.variable)) return *v;
  if (field.compiled_in) {
    if (auto v = sources::build_embed(field.variable)) return *v;
  }
  // A profile entry that is not a string, such as a number, is passed over rather than converted,
  // and a blank string counts as absent, so the fallback still applies.
  if (const auto* v = profile_value(profile, field.variable); v && v->is_string()) {
    const std::string_view trimmed = utils::trim_unicode(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fallback;
}

bool resolve_flag(const FieldInfo& field, const std::optional<nlohmann::json>& profile) {
  // A value in the environment decides by itself, also when it says false.
  if (auto v = sources::trimmed_env(field.variable)) return is_true_spelling(*v);
  // Only a real JSON boolean counts here: the string "true" in a profile is ignored and the flag
  // stays false.
  if (const auto* v = profile_value(profile, field.variable); v && v->is_boolean()) return v->get<bool>();
  return false;
}

}  // namespace

const std::array<FieldInfo, 24>& fields() { return kFields; }

bool is_true_spelling(std::string_view value) {
  // The match is exact, so "True", "on" and "0" all read as false. In the environment such a value
  // still overrides a true in the profile.
  return value == "true" || value == "TRUE" || value == "yes" || value == "YES" || value == "1";
}

RavlinEnvSettings RavlinEnvSettings::resolve() {
  const std::optional<nlohmann::json> profile = sources::build_profile();
  // An untouched record supplies each text field's fallback, so the built-in defaults are written
  // only in the struct.
  const RavlinEnvSettings defaults;
  RavlinEnvSettings out;
  for (const FieldInfo& field : kFields) {
    if (field.kind == FieldKind::Text) {
      // The dot binds tighter than .*, so this reads field.text first and then applies that member
      // pointer to the record.
      out.*field.text = resolve_text(field, profile, defaults.*field.text);
    } else {
      out.*field.flag = resolve_flag(field, profile);
    }
  }
  return out;
}

// Builds a single line in table order, such as "RavlinEnvSettings { viteServerUrl: "",
// submittedFeedbackDsn: <redacted>, ... }".
std::string debug_string(const RavlinEnvSettings& settings) {
  std::string out = "RavlinEnvSettings { ";
  bool first = true;
  for (const FieldInfo& field : kFields) {
    if (!first) out += ", ";
    first = false;
    out += field.json_key;
    out += ": ";
    if (field.kind == FieldKind::Boolean) {
      out += settings.*field.flag ? "true" : "false";
    } else if (field.secret) {
      // Shows whether a secret is set without its text or length. A row holding a key or token
      // must carry the secret mark, or the branch below prints it in full.
      out += (settings.*field.text).empty() ? "\"\"" : "<redacted>";
    } else {
      // The text is made valid UTF-8 first; the debug format then quotes it and escapes control
      // characters, so a line break in a value cannot split the log line.
      out += fmt::format("{:?}", utils::to_valid_utf8(settings.*field.text));
    }
  }
  out += " }";
  return out;
}

void PrintTo(const RavlinEnvSettings& settings, std::ostream* out) { *out << debug_string(settings); }

// The developer settings panel's entry is registered with the record's own
// functions, so that it is linked wherever the record is.
RAVLIN_REGISTER_CONFIGURABLE(settings_panel::kMeta);

}  // namespace ravlin::env::config
