#pragma once
// The environment settings record: 24 values through which the application is
// configured from outside, each tied to one environment variable (which is
// also its key in the build profile). Resolved afresh on every call; nothing
// is cached.

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::env::config {

// Built-in default of `vitePosthogHost`: the analytics vendor's ingestion origin.
inline constexpr std::string_view kDefaultPosthogHost = "https://us.i.posthog.com";

struct RavlinEnvSettings {
  std::string vite_server_url;
  std::string submitted_feedback_dsn;
  std::string sentry_dsn;
  std::string ravlin_env = "prod";
  std::string ravlin_version = "unknown";
  bool disable_updater = false;
  bool skip_permissions = false;
  bool debug_skip_restore_all = false;
  std::string evolution_memory_strategy = "retention";
  std::string default_summary_provider;
  std::string default_summary_model;
  std::string default_evolve_provider;
  std::string default_evolve_model;
  std::string ollama_api_base;
  std::string openai_compatible_api_base;
  std::string openai_api_key;
  std::string openrouter_api_key;
  std::string openai_compatible_api_key;
  std::string vite_posthog_key;
  std::string vite_posthog_host = std::string(kDefaultPosthogHost);
  bool vite_ravlin_filesystem = false;
  bool record_completions = false;
  std::string completion_log_dir;
  std::string logfile;

  // Every field from its sources, in field order: process environment, then
  // the compiled-in value (five keys only), then the build profile, then the
  // built-in default. The profile is parsed once per call. Never fails.
  static RavlinEnvSettings resolve();

  // The built-in defaults, not resolved from anything.
  static RavlinEnvSettings defaults() { return RavlinEnvSettings{}; }

  // The JSON Schema (draft 2020-12) of the build profile: one property per
  // setting, keyed by its environment variable.
  static nlohmann::json json_schema();

  // Replaces the application's managed copy with the payload (an object, or
  // an array in field order); fields the payload leaves out take freshly
  // resolved values. Sends "env_settings_changed", changed or not.
  // Errors: "Configurable RavlinEnvSettings: env observable is not managed",
  // "Configurable RavlinEnvSettings: invalid payload: {}".
  static Result<void> set(const platform::AppHandle& app, const nlohmann::json& payload);

  bool operator==(const RavlinEnvSettings&) const = default;
};

enum class FieldKind { Text, Boolean };

// One setting. The table lists the 24 in record order.
struct FieldInfo {
  std::string_view json_key;  // e.g. "viteServerUrl"
  std::string_view variable;  // e.g. "VITE_SERVER_URL"; also the profile key
  FieldKind kind;
  // Keys and tokens: never shown in logs or debug text.
  bool secret;
  // One of the five settings that a build may fix.
  bool compiled_in;
  std::string RavlinEnvSettings::*text;  // Text fields
  bool RavlinEnvSettings::*flag;         // Boolean fields
};

const std::array<FieldInfo, 24>& fields();

// The record's JSON form: all 24 keys, texts as strings, booleans as
// booleans. wire::to_text keeps record order (the event payload),
// wire::to_value sorts the keys.
const wire::RecordInfo<RavlinEnvSettings>& wire_info(wire::Tag<RavlinEnvSettings>);

// The true spellings of a boolean setting in the environment.
bool is_true_spelling(std::string_view value);

// Debug text of the record, with every secret field shown only as set or
// empty. This is the only text form meant for logs.
std::string debug_string(const RavlinEnvSettings& settings);

// GoogleTest's printer; goes through debug_string.
void PrintTo(const RavlinEnvSettings& settings, std::ostream* out);

}  // namespace ravlin::env::config

namespace ravlin::env {
using config::RavlinEnvSettings;
}
