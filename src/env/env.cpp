/*
 * Gives the rest of the program single settings and the paths built from them. Each settings
 * accessor resolves a whole new record through current() and picks one field, so two calls may
 * differ if the environment changed in between. The data folder takes another route: its override
 * is read straight from the environment through e2e_runtime, and the shell's folder is asked for
 * only when there is none.
 */
#include "env/env.hpp"

#include "e2e_runtime/e2e_runtime.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::env {

namespace {
RavlinEnvSettings current() { return RavlinEnvSettings::resolve(); }
}  // namespace

std::optional<std::string> non_empty(std::string_view value) {
  const std::string_view trimmed = utils::trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// This field and the version have built-in defaults that are not empty, so they return plain text;
// the optional accessors below turn an empty default into nothing.
std::string ravlin_env() { return current().ravlin_env; }
std::string ravlin_version() { return current().ravlin_version; }
std::optional<std::string> sentry_dsn() { return non_empty(current().sentry_dsn); }
std::optional<std::string> openai_api_key() { return non_empty(current().openai_api_key); }
std::optional<std::string> openrouter_api_key() { return non_empty(current().openrouter_api_key); }
std::optional<std::string> default_evolve_model() { return non_empty(current().default_evolve_model); }
std::optional<std::string> default_summary_model() { return non_empty(current().default_summary_model); }
std::optional<std::string> logfile() { return non_empty(current().logfile); }

std::optional<std::string> openai_api_key_for_app(const platform::AppHandle&) { return openai_api_key(); }
std::optional<std::string> openrouter_api_key_for_app(const platform::AppHandle&) { return openrouter_api_key(); }
std::optional<std::string> openai_compatible_api_key_for_app(const platform::AppHandle&) {
  return non_empty(current().openai_compatible_api_key);
}

// The handle is ignored, so null is accepted.
RavlinEnvSettings settings_from_app(const platform::AppHandle*) { return current(); }

namespace {
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Removes every slash at the end, not just one: "origin//" becomes "origin" and "///" becomes
  // empty.
  return url;
}
}  // namespace

Result<std::string> web_server_url() {
  auto url = non_empty(current().vite_server_url);
  if (!url) return fail("ravlin web server URL not configured (VITE_SERVER_URL)");
  return without_trailing_slashes(std::move(*url));
}

Result<std::string> feedback_url() {
  // Reads the same setting as web_server_url() but checks it separately, so that the error speaks
  // of feedback.
  auto url = non_empty(current().vite_server_url);
  if (!url) return fail("sending feedback not configured (url)");
  // Trailing slashes go, so the path never starts with "//".
  return without_trailing_slashes(std::move(*url)) + "/api/feedback";
}

std::optional<std::filesystem::path> app_data_dir_override() {
  if (auto value = e2e_runtime::value(kAppDataDirVar)) return std::filesystem::path(*value);
  return std::nullopt;
}

Result<std::filesystem::path> app_data_dir(const platform::AppHandle& app) {
  std::filesystem::path dir;
  if (auto value = app_data_dir_override()) {
    dir = std::move(*value);
  } else {
    auto shell_dir = app.app_data_dir();
    if (!shell_dir) return fail(std::move(shell_dir.error()).add_context("failed to resolve app data directory"));
    dir = std::move(*shell_dir);
  }
  // Runs on every call and for both sources, so a folder deleted since the last call is made again
  // and an override need not exist beforehand.
  if (auto made = utils::create_private_dirs(dir); !made) {
    return fail(
        std::move(made.error()).add_context(fmt::format("failed to create app data directory {}", dir.string())));
  }
  return dir;
}

Result<std::filesystem::path> app_data_file(const platform::AppHandle& app, std::string_view name) {
  // The name must be relative, because joining an absolute path would replace the folder. Only the
  // folder is created, not the file.
  return TRY(app_data_dir(app)) / name;
}

}  // namespace ravlin::env
