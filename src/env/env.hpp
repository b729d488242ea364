#pragma once
// Accessors of the environment settings. Each one resolves the record afresh
// (env/config.hpp), so it sees the environment as it is at the call; none of
// them reads the application's managed copy of the record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "env/config.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::env {

// The text trimmed of white space at both ends; nothing when that is empty.
std::optional<std::string> non_empty(std::string_view value);

std::string ravlin_env();
std::string ravlin_version();
std::optional<std::string> sentry_dsn();
std::optional<std::string> openai_api_key();
std::optional<std::string> openrouter_api_key();
std::optional<std::string> default_evolve_model();
std::optional<std::string> default_summary_model();
// The log-file path (RAVLIN_LOGFILE); nothing when unset or blank.
std::optional<std::string> logfile();

// The handle does not change these results.
std::optional<std::string> openai_api_key_for_app(const platform::AppHandle& app);
std::optional<std::string> openrouter_api_key_for_app(const platform::AppHandle& app);
std::optional<std::string> openai_compatible_api_key_for_app(const platform::AppHandle& app);
RavlinEnvSettings settings_from_app(const platform::AppHandle* app = nullptr);

// The web server origin without trailing slashes. Fails with "ravlin web
// server URL not configured (VITE_SERVER_URL)" when unset or blank. A value
// made only of slashes gives the empty text.
Result<std::string> web_server_url();

// The feedback endpoint: the web server origin, trailing slashes removed,
// followed by "/api/feedback". Fails with "sending feedback not configured
// (url)" when unset or blank.
Result<std::string> feedback_url();

// The folder RAVLIN_APP_DATA_DIR names (trimmed, taken as given) when set and
// not blank: the hermetic mode, where the application data (and the secrets)
// live in a folder of the caller's choosing.
std::optional<std::filesystem::path> app_data_dir_override();

// The application data folder: app_data_dir_override() when set, otherwise
// the shell's data folder of the application. Created with missing parents (new folders get mode 0700).
// Errors: "failed to resolve app data directory" (cause: the shell's error),
// "failed to create app data directory {}" (cause: the system's error).
Result<std::filesystem::path> app_data_dir(const platform::AppHandle& app);

// The file `name` in the application data folder (app_data_dir, created).
Result<std::filesystem::path> app_data_file(const platform::AppHandle& app, std::string_view name);

// The variable that puts the application data (and the secrets) in a folder
// of the caller's choosing.
inline constexpr std::string_view kAppDataDirVar = "RAVLIN_APP_DATA_DIR";

}  // namespace ravlin::env
