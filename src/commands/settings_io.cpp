/*
 * Exports the stored preferences and agent limits as one flat JSON object and imports such a file
 * again. Export asks for a path, merges both records into one set of entries and writes the text.
 * Import reads, checks and decodes the whole file before it takes a write guard on either record.
 * A cancelled dialog is a success without a result in both directions.
 */
#include "commands/settings_io.hpp"

#include "commands/helpers.hpp"
#include "observable/observable.hpp"
#include "platform/dialogs.hpp"
#include "shared_types/prefs.hpp"
#include "state/agent_limits.hpp"
#include "state/preferences.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::settings_io {

namespace {

constexpr std::string_view kExportCommand = "settings_export";
constexpr std::string_view kImportCommand = "settings_import";

std::vector<platform::DialogFilter> json_filter() { return {platform::DialogFilter{"JSON", {"json"}}}; }

}  // namespace

bool is_secret_key(std::string_view key) {
  // The suffix also catches names not listed, such as "exampleApiKey"; case counts.
  return key == "openaiApiKey" || key == "openrouterApiKey" || key == "openaiCompatibleApiKey" ||
         key.ends_with("ApiKey");
}

void merge_export_object(ExportEntries& into, const wire::Value& record, bool include_secrets) {
  if (!record.is_object()) return;
  // The value's members are in ascending byte order already.
  for (const auto& [key, value] : record.items()) {
    // A left-out secret is still reported by name in skipped, but its value does not reach
    // entries.
    if (!include_secrets && is_secret_key(key)) {
      into.skipped.push_back(key);
      continue;
    }
    // Assignment overwrites, so when two merged records share a key, the later one wins.
    into.entries[key] = value;
  }
}

Result<ExportEntries> collect_slice_export_entries(const platform::AppHandle& app, bool include_secrets) {
  ExportEntries entries;
  // A record that cannot be read is left out rather than failing the export, so the entries may
  // even be empty.
  if (auto prefs = state::preferences::try_read(app))
    merge_export_object(entries, wire::to_value(*prefs), include_secrets);
  if (auto limits = state::agent_limits::try_read(app))
    merge_export_object(entries, wire::to_value(*limits), include_secrets);
  return entries;
}

std::string settings_file_text(const wire::Value& entries) {
  std::string text;
  wire::write_value(text, entries, wire::Style::Pretty);
  return text;
}

Result<std::optional<shared_types::ExportResult>> settings_export(const platform::AppHandle& app,
                                                                  bool include_secrets) {
  auto answer = platform::FileDialogs::of(app)->save_file(std::string(kExportTitle), std::string(kFileName),
                                                          json_filter());
  // An answer that was not delivered is an error, while a delivered one without a path means
  // nothing was chosen.
  const platform::SaveDialogOutcome chosen = platform::save_file_answer(answer);
  if (!chosen.delivered) return std::unexpected(helpers::capture_err(kExportCommand, helpers::ChannelClosed{}));
  if (!chosen.path) return std::optional<shared_types::ExportResult>{};

  ExportEntries collected = TRY(collect_slice_export_entries(app, include_secrets));
  const std::string text = settings_file_text(collected.entries);
  // Written whole or not at all: an interrupted export never leaves a
  // truncated file in place of an earlier one.
  TRY_VOID(helpers::captured(kExportCommand, utils::write_file_atomic(*chosen.path, text, 0644)));
  // The count covers written entries only: ten distinct keys, two of them left out as secrets,
  // give 8 and a list of two names.
  return std::optional<shared_types::ExportResult>(shared_types::ExportResult{
      utils::to_valid_utf8(chosen.path->string()), collected.entries.size(), std::move(collected.skipped)});
}

Result<std::optional<shared_types::ImportResult>> settings_import(const platform::AppHandle& app) {
  const std::optional<std::filesystem::path> chosen = platform::FileDialogs::of(app)->pick_file(
      std::string(kImportTitle), json_filter());
  if (!chosen) return std::optional<shared_types::ImportResult>{};

  const std::string text = TRY(helpers::captured(kImportCommand, utils::read_file(*chosen)));
  if (!utils::is_valid_utf8(text))
    return std::unexpected(helpers::capture_err(kImportCommand, "stream did not contain valid UTF-8"));
  const wire::Value object = TRY(helpers::captured(kImportCommand, wire::parse(text)));
  // Valid JSON such as [1, 2] gets this far but has no keys to read. The message is answered
  // directly, without the command's name.
  if (!object.is_object()) return fail(std::string(kNotAnObject));

  // Both records are read before either is stored, so a file that one of
  // them refuses changes nothing.
  auto prefs_obs = observable::managed<shared_types::GlobalPreferences>(app);
  auto limits_obs = observable::managed<state::agent_limits::UserPreferences>(app);
  std::optional<shared_types::GlobalPreferences> prefs;
  if (prefs_obs) {
    prefs = TRY(helpers::captured(kImportCommand, wire::from_value<shared_types::GlobalPreferences>(object)));
    // Runs on the decoded copy before anything is stored, so the stored preferences are replaced
    // by the migrated form in one step.
    state::preferences::migrate_model_scalars_to_maps(*prefs);
  }
  std::optional<state::agent_limits::UserPreferences> limits;
  if (limits_obs)
    limits = TRY(helpers::captured(kImportCommand, wire::from_value<state::agent_limits::UserPreferences>(object)));

  if (prefs_obs) {
    // The guard is held from reading the local paths until the new record is stored, so no other
    // writer can change them in between.
    auto guard = prefs_obs->write_sync();
    // Where this machine's configuration lives is not the file's to say.
    prefs->config_dir = guard->config_dir;
    prefs->repo_root = guard->repo_root;
    prefs->pending_import_dir = guard->pending_import_dir;
    *guard = std::move(*prefs);
  }
  // The preferences guard has been released by now, so the two guards are not held together.
  if (limits_obs) {
    auto guard = limits_obs->write_sync();
    *guard = *limits;
  }
  // The size counts the file's top-level members, whether or not either record uses them.
  return std::optional<shared_types::ImportResult>(
      shared_types::ImportResult{utils::to_valid_utf8(chosen->string()), object.size()});
}

}  // namespace ravlin::commands::settings_io
