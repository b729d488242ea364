#pragma once
// Saving the application's preferences to one JSON file and loading them
// back: the installation-wide preferences and the configuration's agent
// limits, merged into one flat object with sorted keys. Secrets kept in the
// secret store are never part of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/settings_io.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::settings_io {

inline constexpr std::string_view kExportTitle = "Export ravlin settings";
inline constexpr std::string_view kImportTitle = "Import ravlin settings";
inline constexpr std::string_view kFileName = "ravlin-settings.json";
inline constexpr std::string_view kNotAnObject = "Import file must contain a top-level JSON object";

// "openaiApiKey", "openrouterApiKey", "openaiCompatibleApiKey" and every key
// ending in "ApiKey".
bool is_secret_key(std::string_view key);

// The entries of an export: key -> value (a JSON object, keys sorted), and
// the secret keys left out, in the order met.
struct ExportEntries {
  wire::Value entries = wire::Value::object();
  std::vector<std::string> skipped;
};

// Merges one record's JSON form into the entries (a later record's value
// wins a shared key). A value that is not an object adds nothing.
void merge_export_object(ExportEntries& into, const wire::Value& record, bool include_secrets);

// The entries of the preferences and the agent limits, each when managed.
Result<ExportEntries> collect_slice_export_entries(const platform::AppHandle& app, bool include_secrets);

// The settings file's text: two-space indentation, sorted keys, no final
// line break.
std::string settings_file_text(const wire::Value& entries);

// `settings_export`: asks where to save; nothing when the user cancels.
Result<std::optional<shared_types::ExportResult>> settings_export(const platform::AppHandle& app, bool include_secrets);

// `settings_import`: asks which file to load; nothing when the user cancels.
// Both records are read from the file before either is replaced; where this
// machine's configuration lives ("configDir", "repoRoot", "pendingImportDir")
// is kept, never taken from the file.
Result<std::optional<shared_types::ImportResult>> settings_import(const platform::AppHandle& app);

}  // namespace ravlin::commands::settings_io
