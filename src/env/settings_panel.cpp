/*
 * Presents one settings record in several forms: a wire record, a list of panel fields and a JSON
 * Schema document. The panel form pairs config::fields() with kRows by position, and the JSON
 * Schema is then built from the panel form, so labels, help texts and defaults have a single
 * origin. Loading and setting work on live data instead: they read or replace the observable copy
 * that the application manages. kMeta hands these functions to the registry. A setting that is
 * added, removed or moved must change at the same position in the field list and in kRows.
 */
#include "env/settings_panel.hpp"

#include <array>

#include "configurable/json_schema.hpp"
#include "observable/observable.hpp"

namespace ravlin::env {

namespace config {

namespace {

using S = RavlinEnvSettings;

// Applies or_default() to each text setting, so no field built here can become required by
// oversight. With secret set, the wire field is also marked as redacted.
template <auto Member>
wire::Field<S> text_field(std::string_view key, bool secret = false) {
  auto f = wire::field<Member>(key).or_default();
  return secret ? f.redacted() : f;
}

}  // namespace

// The record is built on the first call and kept in a function-local static, so the returned
// reference stays valid and concurrent first calls build it once. The names given here are the
// payload's camelCase keys; json_schema() uses the environment variable names instead.
const wire::RecordInfo<RavlinEnvSettings>& wire_info(wire::Tag<RavlinEnvSettings>) {
  using wire::field;
  // Every field keeps the value the reader was given to start from when the
  // payload leaves it out (the set operation starts from a fresh resolve).
  static const auto info = wire::record<S>(
      "RavlinEnvSettings", "Environment settings of the application, each tied to one environment variable.",
      {
          text_field<&S::vite_server_url>("viteServerUrl"),
          text_field<&S::submitted_feedback_dsn>("submittedFeedbackDsn", true),
          text_field<&S::sentry_dsn>("sentryDsn", true),
          text_field<&S::ravlin_env>("ravlinEnv"),
          text_field<&S::ravlin_version>("ravlinVersion"),
          field<&S::disable_updater>("disableUpdater").or_default(),
          field<&S::skip_permissions>("skipPermissions").or_default(),
          field<&S::debug_skip_restore_all>("debugSkipRestoreAll").or_default(),
          text_field<&S::evolution_memory_strategy>("evolutionMemoryStrategy"),
          text_field<&S::default_summary_provider>("defaultSummaryProvider"),
          text_field<&S::default_summary_model>("defaultSummaryModel"),
          text_field<&S::default_evolve_provider>("defaultEvolveProvider"),
          text_field<&S::default_evolve_model>("defaultEvolveModel"),
          text_field<&S::ollama_api_base>("ollamaApiBase"),
          text_field<&S::openai_compatible_api_base>("openaiCompatibleApiBase"),
          text_field<&S::openai_api_key>("openaiApiKey", true),
          text_field<&S::openrouter_api_key>("openrouterApiKey", true),
          text_field<&S::openai_compatible_api_key>("openaiCompatibleApiKey", true),
          text_field<&S::vite_posthog_key>("vitePosthogKey", true),
          text_field<&S::vite_posthog_host>("vitePosthogHost"),
          field<&S::vite_ravlin_filesystem>("viteRavlinFilesystem").or_default(),
          field<&S::record_completions>("recordCompletions").or_default(),
          text_field<&S::completion_log_dir>("completionLogDir"),
          text_field<&S::logfile>("logfile"),
      });
  return info;
}

}  // namespace config

namespace settings_panel {

namespace {

constexpr std::string_view kDescription =
    "Build-time deployment profile from apps/native/env.{development,release,e2e}.json \u2014 a checked-in public "
    ".env. Keys match environment variable names (e.g. VITE_SERVER_URL). Baked into the app at compile time; "
    "process env overrides at runtime. Do not commit secrets.";

// Shared by the three API key rows, so their advice stays the same.
constexpr std::string_view kSecretHelp = "Prefer env vars or keychain for secrets; do not commit in env.*.json.";

struct Row {
  std::string_view label;
  // With nullopt the panel field has no help and the JSON Schema property gets no "description"
  // member.
  std::optional<std::string_view> help;
};

// Labels and help texts in record order (the order of config::fields()).
const std::array<Row, 24> kRows{{
    {"Web server URL", "Better Auth / API origin for the ravlin web app."},
    {"Feedback DSN", "Path segment for feedback submission endpoint."},
    {"Sentry DSN", "Diagnostics export destination."},
    {"Deployment environment", std::nullopt},
    {"App version", std::nullopt},
    {"Disable updater", std::nullopt},
    {"Skip permissions (debug)", std::nullopt},
    {"Skip restore on failure (debug)", std::nullopt},
    {"Evolution memory strategy",
     "One of: none, retention. Default retention expires stale tool results so the context window does not fill "
     "until only a handful of output tokens remain."},
    {"Default summary provider", "Used when the user has not chosen a summary provider in Settings."},
    {"Default summary model", "Used when the user has not chosen a summary model in Settings."},
    {"Default evolve provider", "Used when the user has not chosen an evolve provider in Settings."},
    {"Default evolve model", "Used when the user has not chosen an evolve model in Settings."},
    {"Ollama API base", std::nullopt},
    {"OpenAI-compatible API base", std::nullopt},
    {"OpenAI API key", kSecretHelp},
    {"OpenRouter API key", kSecretHelp},
    {"OpenAI-compatible API key", kSecretHelp},
    {"PostHog project key", "Public PostHog project key for client analytics. Prefer CI env override for production."},
    {"PostHog host", std::nullopt},
    {"Enable filesystem view", std::nullopt},
    {"Record AI completion request/response JSONL",
     "When true, full request/response payloads for every AI provider call are written to a daily JSONL file "
     "and mirrored to stderr."},
    {"Completion log directory",
     "Override the directory for AI completion JSONL logs. Defaults to ~/Library/Application Support/ravlin/logs/."},
    {"Log file path", "When set, tracing output is mirrored to this file in addition to stderr."},
}};

// The kind decides which member pointer is followed: flag for a Boolean field, text for the
// others. Kind and pointer must therefore agree in config::fields(). The value comes from
// defaults(), not resolve(), so the result does not depend on the environment of the running
// process.
nlohmann::json default_of(const config::FieldInfo& field) {
  const RavlinEnvSettings defaults = RavlinEnvSettings::defaults();
  if (field.kind == config::FieldKind::Boolean) return defaults.*field.flag;
  return defaults.*field.text;
}

Result<void> set_entry(const platform::AppHandle& app, const nlohmann::json& payload) {
  return RavlinEnvSettings::set(app, payload);
}

nlohmann::json json_schema_entry() { return RavlinEnvSettings::json_schema(); }

}  // namespace

// Walks the record's fields in order and joins each with the row at the same index. The texts are
// copied into std::string, so the returned schema owns them.
configurable::ConfigurableSchema schema() {
  configurable::ConfigurableSchema out{"RavlinEnvSettings", "Environment", std::string(kDescription), {}};
  const auto& fields = config::fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    // The index is not checked against the table. fields() may hold at most 24 entries, and two
    // swapped rows would put labels on the wrong settings without an error.
    const Row& row = kRows[i];
    out.fields.push_back(configurable::ConfigFieldSchema{
        std::string(field.json_key), std::string(row.label),
        row.help ? std::optional<std::string>(std::string(*row.help)) : std::nullopt,
        field.kind == config::FieldKind::Boolean ? configurable::FieldType::boolean()
                                                 : configurable::FieldType::string(false),
        default_of(field)});
  }
  return out;
}

// Reads the managed copy, so it shows changes made through set(). Without a managed copy it still
// succeeds and gives the defaults, whereas set() fails in that case.
Result<nlohmann::json> load(const platform::AppHandle& app) {
  auto obs = observable::managed<RavlinEnvSettings>(app);
  return wire::to_value(obs ? obs->get() : RavlinEnvSettings::defaults());
}

const configurable::ConfigurableMeta kMeta{"RavlinEnvSettings", "env.schema.json", &schema, &json_schema_entry, &load,
                                           &set_entry};

}  // namespace settings_panel

namespace config {

// Calls schema() for titles, help and defaults, and adds the variable names and types from
// fields(). Properties are keyed by variable, as the profile files are: the setting
// "viteServerUrl" in a payload is VITE_SERVER_URL here.
nlohmann::json RavlinEnvSettings::json_schema() {
  const configurable::ConfigurableSchema panel = settings_panel::schema();
  nlohmann::json properties = nlohmann::json::object();
  const auto& infos = fields();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    // schema() filled panel.fields from the same list in the same order, so index i means the same
    // setting in both.
    const auto& field = panel.fields[i];
    nlohmann::json p = nlohmann::json::object();
    p["type"] = infos[i].kind == FieldKind::Boolean ? "boolean" : "string";
    p["title"] = field.label;
    p["default"] = field.default_value;
    if (field.help) p["description"] = *field.help;
    properties[std::string(infos[i].variable)] = std::move(p);
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["$schema"] = configurable::kJsonSchemaDraft;
  doc["title"] = panel.display_name;
  // The dereference needs a description to be present; schema() fills it on each call.
  doc["description"] = *panel.description;
  doc["type"] = "object";
  doc["properties"] = std::move(properties);
  // Lets a profile carry keys that are not listed here and still validate.
  doc["additionalProperties"] = true;
  return doc;
}

// Replaces the whole managed record rather than patching it. If an earlier call changed "logfile"
// and this payload holds only "disableUpdater", logfile goes back to its resolved value. A caller
// that wants to keep earlier changes must send them again.
Result<void> RavlinEnvSettings::set(const platform::AppHandle& app, const nlohmann::json& payload) {
  auto obs = observable::managed<RavlinEnvSettings>(app);
  if (!obs) return fail("Configurable RavlinEnvSettings: env observable is not managed");
  // Fields the payload leaves out take freshly resolved values, not earlier
  // panel changes.
  RavlinEnvSettings next = RavlinEnvSettings::resolve();
  wire::ValueReader reader(payload);
  // Reads into the local copy, so a payload that fails halfway leaves the managed settings as they
  // were.
  if (auto read = wire::Codec<RavlinEnvSettings>::read(reader, next); !read) {
    return fail("Configurable RavlinEnvSettings: invalid payload: {}", read.error().message);
  }
  *obs->write_sync() = std::move(next);
  return {};
}

}  // namespace config

}  // namespace ravlin::env
