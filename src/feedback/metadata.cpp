/*
 * Collects the sections of a feedback report that the user chose to share, then cleans the ones
 * that may hold secrets. Each section has its own helper, which mostly answers with nothing when
 * its source is missing or unreadable, so one bad source does not spoil the report. Several
 * sections are drawn from the stored text of the last agent run, which is read once and passed to
 * them. Redaction has to come last, because it works on the sections already filled in.
 */
#include "feedback/metadata.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "feedback/feedback.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "os/sys.hpp"
#include "platform/folders.hpp"
#include "process/process.hpp"
#include "secrets/secret_scanner.hpp"
#include "shared_types/evolve.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "statistics/statistics.hpp"
#include "storage/legacy_kv.hpp"
#include "system/nix/queries.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "wire/codec.hpp"

namespace ravlin::feedback {

namespace fs = std::filesystem;
using namespace shared_types;

namespace {

constexpr std::size_t kLogTailLines = 200;

#if defined(__aarch64__)
// Fixed when the program is built: an x86_64 build running under Rosetta still reports x86_64.
constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The last agent run's record as stored: a text, or nothing.
std::optional<std::string> evolve_metadata_text(const platform::AppHandle& app) {
  auto value = storage::legacy_kv::get_value(app, "evolveMetadata");
  // The tests go from the outside in, as each one dereferences what the one before it found: the
  // store answered, a value exists, and it is a string.
  if (!value || !*value || !(*value)->is_string()) return std::nullopt;
  return (*value)->get<std::string>();
}

// Accepts any valid JSON, not just an object, so the helpers that read members from the result
// check for an object themselves.
std::optional<wire::Value> evolve_metadata_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = wire::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::uint64_t> non_negative(const wire::Value& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(std::string(key));
  if (it == record.end()) return std::nullopt;
  // Unsigned values are taken first, because one above INT64_MAX would turn negative if read as
  // signed. So 7 gives 7, while -1, 3.0 and "7" give nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A missing member, an explicit null and a record that is no object all come out as null. The
// answer is a copy, so it does not depend on the record afterwards.
wire::Value member_or_null(const wire::Value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(std::string(key));
  return it == record.end() ? wire::Value() : *it;
}

std::optional<std::string> product_version() {
  process::Command command("sw_vers", {"-productVersion"});
  // Keeps a hanging sw_vers from holding up the report for longer than ten seconds.
  command.timeout = std::chrono::seconds(10);
  auto out = process::run(command);
  // Text that is not valid UTF-8 cannot go into a JSON string, so it counts as no version.
  // Trimming removes the line end: "14.5\n" becomes "14.5".
  if (!out || !out->status.success() || !utils::is_valid_utf8(out->stdout_text)) return std::nullopt;
  return std::string(utils::trim_unicode(out->stdout_text));
}

// A version that cannot be found does not stop the others; os_version, for one, simply stays empty
// when sw_vers fails.
FeedbackSystemInfo system_info(const platform::AppHandle& app, const MetadataOptions& options) {
  FeedbackSystemInfo info;
  info.os_name = std::string(os::system_name());
  info.arch = std::string(kArch);
  info.os_version = product_version();
  info.nix_version = system::nix::get_nix_version(options.nix_paths);
  info.app_version = app.context().version;
  return info;
}

// Keys are always present, with null for what is unknown, so a reader can tell "not known" from
// "not collected".
wire::Value app_state_snapshot(const platform::AppHandle& app, const std::string& feedback_type,
                               const std::optional<std::string>& evolve_text) {
  wire::Value snapshot = wire::Value::object();
  auto dir = state::config_dir::get_config_dir(app);
  snapshot["configDir"] = dir ? wire::Value(*dir) : wire::Value();
  if (auto record = evolve_metadata_json(evolve_text)) {
    // The nested braces build a JSON object from key and value pairs. Any record that parses gets
    // here, so "hasEvolution" may be true while the three members are null.
    snapshot["evolution"] = {{"hasEvolution", true},
                             {"state", member_or_null(*record, "state")},
                             {"iterations", member_or_null(*record, "iterations")},
                             {"buildAttempts", member_or_null(*record, "buildAttempts")}};
  } else {
    snapshot["evolution"] = nullptr;
  }
  snapshot["feedbackType"] = feedback_type;
  auto host = state::ui_prefs::host_attr(app);
  snapshot["hostAttr"] = host ? wire::Value(*host) : wire::Value();
  snapshot["timestamp"] = utils::rfc3339_utc(app.clock().system_now());
  return snapshot;
}

FeedbackUsageStats usage_stats(const platform::AppHandle& app) {
  auto stats = statistics::get_usage_statistics(app);
  if (stats) return std::move(*stats);
  // The section is still filled in on failure: the error text goes under "error" in `extra`, which
  // tells these default figures from real ones.
  logging::warn(kLogTarget, "Failed to retrieve usage statistics: {}", stats.error());
  FeedbackUsageStats fallback;
  fallback.last_computed_at = utils::rfc3339_utc(app.clock().system_now());
  fallback.extra = wire::Value{{"error", fmt::format("Failed to load stats: {}", stats.error())}};
  return fallback;
}

std::optional<Evolution> evolution_log(const std::optional<std::string>& evolve_text) {
  if (!evolve_text) return std::nullopt;
  // Parsed here rather than through evolve_metadata_json, which drops the parse error that is
  // logged below. A record that parses but does not fit Evolution gives nothing and is not logged.
  auto parsed = wire::parse(*evolve_text);
  if (!parsed) {
    logging::warn(kLogTarget, "Failed to parse evolution metadata: {}", parsed.error());
    return std::nullopt;
  }
  auto record = wire::from_value<Evolution>(*parsed);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<std::string> changed_nix_files(const platform::AppHandle& app) {
  auto dir = state::config_dir::get_config_dir(app);
  if (!dir) return std::nullopt;
  auto status = git::query::status(*dir);
  if (!status) return std::nullopt;
  std::string out;
  for (const auto& change : status->changes) {
    // The match is case-sensitive and on the end of the name, so "flake.nix" is taken and
    // "flake.lock" is not.
    if (!change.filename.ends_with(".nix")) continue;
    out += fmt::format("file: {}\nlines: {}\ndiff:\n{}\n\n", change.filename, change.line_count, change.diff);
  }
  // Each block starts with "file:", so the text is blank only when no .nix file has changed.
  if (utils::trim_unicode(out).empty()) return std::nullopt;
  return out;
}

std::optional<FeedbackAiProviderModelInfo> ai_provider_model_info(const platform::AppHandle& app,
                                                                  const std::optional<std::string>& evolve_text) {
  // Starts from the preferences alone; the stored run adds the counts and the latency when it can
  // be parsed.
  FeedbackAiProviderModelInfo info;
  info.evolve_provider = state::ui_prefs::evolve_provider(app);
  info.evolve_model = state::ui_prefs::evolve_model(app);
  info.summary_provider = state::ui_prefs::summary_provider(app);
  info.summary_model = state::ui_prefs::summary_model(app);
  if (auto record = evolve_metadata_json(evolve_text)) {
    if (auto tokens = non_negative(*record, "totalTokens")) info.total_tokens = static_cast<std::uint32_t>(*tokens);
    info.iterations = non_negative(*record, "iterations");
    info.build_attempts = non_negative(*record, "buildAttempts");
    // Finds the largest "timestampMs" across both lists. With 1200 and 5400 under "toolCalls" and
    // 3100 under "thinking", latency_ms becomes 5400. Entries without an integer stamp are passed
    // over.
    for (std::string_view list : {"toolCalls", "thinking"}) {
      const wire::Value items = member_or_null(*record, list);
      if (!items.is_array()) continue;
      for (const auto& item : items) {
        if (!item.is_object() || !item.contains("timestampMs")) continue;
        const auto& stamp = item["timestampMs"];
        if (!stamp.is_number_integer()) continue;
        // An unsigned stamp is capped at INT64_MAX before the cast; otherwise a larger one would
        // turn negative and lose the comparison.
        const auto value = stamp.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                            stamp.get<std::uint64_t>(), INT64_MAX))
                                                      : stamp.get<std::int64_t>();
        if (!info.latency_ms || value > *info.latency_ms) info.latency_ms = value;
      }
    }
  }
  // Equal to a default-made value means that neither the preferences nor the run gave anything, so
  // the section is left out.
  if (info == FeedbackAiProviderModelInfo{}) return std::nullopt;
  return info;
}

std::optional<std::string> build_error_output(const std::optional<std::string>& evolve_text) {
  auto record = evolve_metadata_json(evolve_text);
  if (!record) return std::nullopt;
  const wire::Value messages = member_or_null(*record, "messages");
  if (!messages.is_array()) return std::nullopt;
  std::optional<std::string> last;
  for (const auto& entry : messages) {
    // Each entry holds its message under "message" (see shared_types::Evolution).
    if (!entry.is_object() || !entry.contains("message")) continue;
    const wire::Value& message = entry["message"];
    if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) continue;
    const auto& content = message["content"].get_ref<const std::string&>();
    // A message counts when it holds either spelling of the failure anywhere, or ends with the
    // advice text. The comparison is case-sensitive, so a change to the wording of these messages
    // must be followed here.
    if (content.find("Build check FAILED") != std::string::npos ||
        content.find("Build check failed") != std::string::npos ||
        content.ends_with(shared_types::kFailedBuildCheckAdvice)) {
      // Overwritten at each match, so the last failure in message order is the one reported.
      last = content;
    }
  }
  return last;
}

std::optional<FeedbackFlakeInputEntry> flake_input(const wire::Value& nodes, const std::string& name) {
  // On a constant JSON value, [] with a missing key is undefined behaviour, so contains has to
  // come before each lookup, here and below.
  if (!nodes.contains(name) || !nodes[name].is_object() || !nodes[name].contains("locked")) return std::nullopt;
  const wire::Value& locked = nodes[name]["locked"];
  if (!locked.is_object()) return std::nullopt;
  FeedbackFlakeInputEntry entry;
  if (locked.contains("rev") && locked["rev"].is_string()) entry.rev = locked["rev"].get<std::string>();
  // is_number_integer is also true for unsigned values, and one above INT64_MAX would turn
  // negative in the conversion. 9223372036854775808 is therefore left out, while the other fields
  // are still read.
  if (locked.contains("lastModified") && locked["lastModified"].is_number_integer() &&
      !(locked["lastModified"].is_number_unsigned() && locked["lastModified"].get<std::uint64_t>() > INT64_MAX)) {
    entry.last_modified = locked["lastModified"].get<std::int64_t>();
  }
  if (locked.contains("narHash") && locked["narHash"].is_string())
    entry.nar_hash = locked["narHash"].get<std::string>();
  // A lock entry with none of the three fields counts as absent.
  if (entry == FeedbackFlakeInputEntry{}) return std::nullopt;
  return entry;
}

std::optional<FeedbackFlakeInputsSnapshot> flake_inputs(const platform::AppHandle& app) {
  auto dir = state::config_dir::get_config_dir(app);
  if (!dir) return std::nullopt;
  auto text = utils::read_file(fs::path(*dir) / "flake.lock");
  if (!text) return std::nullopt;
  auto lock = wire::parse(*text);
  if (!lock || !lock->is_object() || !lock->contains("nodes") || !(*lock)["nodes"].is_object()) return std::nullopt;
  const wire::Value& nodes = (*lock)["nodes"];
  // These are names of nodes in the lock file, matched exactly: an input locked under a name such
  // as "nixpkgs_2" is not found. The values are positional, so their order must agree with the
  // fields of the snapshot.
  FeedbackFlakeInputsSnapshot snapshot{flake_input(nodes, "nixpkgs"), flake_input(nodes, "nix-darwin"),
                                       flake_input(nodes, "home-manager")};
  if (snapshot == FeedbackFlakeInputsSnapshot{}) return std::nullopt;
  return snapshot;
}

std::optional<std::string> app_logs(const platform::AppHandle& app) {
  // Shared by the exits where there is no log to read. A log that exists but cannot be read takes
  // the warning further down instead.
  auto none = [] {
    logging::debug(kLogTarget, "No darwin-rebuild logs found");
    return std::optional<std::string>{};
  };
  auto folders = app.folders();
  if (!folders) return none();
  const fs::path dir = platform::logs_dir(*folders) / "ravlin";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that does not exist ends up here as well, since opening it sets the error code.
  if (ec) return none();
  struct Found {
    fs::path path;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Found> logs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing ends the walk, but the logs found up to then are still used.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("darwin-rebuild_") || !name.ends_with(".log")) continue;
    std::error_code kind;
    if (!fs::is_regular_file(it->path(), kind)) continue;  // links followed
    std::error_code time;
    const auto modified = fs::last_write_time(it->path(), time);
    // A log whose time cannot be read is kept without one, so it can still be chosen when there is
    // no better candidate.
    logs.push_back({it->path(), time ? std::nullopt : std::optional(modified)});
  }
  if (logs.empty()) return none();
  // Newest first, with undated logs after the dated ones. The undated case needs its own rule to
  // keep the ordering consistent, which std::stable_sort requires; ties stay in the order of the
  // listing.
  std::stable_sort(logs.begin(), logs.end(), [](const Found& a, const Found& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  const fs::path& newest = logs.front().path;
  logging::debug(kLogTarget, "Found most recent log: {}", newest.string());
  auto text = utils::read_file(newest);
  // Turned into an ordinary read error, so that bad encoding and a failed read share the warning
  // below.
  if (text && !utils::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) {
    logging::warn(kLogTarget, "Failed to read log file: {}", text.error());
    return std::nullopt;
  }
  return utils::last_lines(*text, kLogTailLines, utils::CarriageReturn::BeforeLineFeed);
}

// A record cleaned through its JSON form; nothing when the cleaned JSON no
// longer reads as the record.
template <typename T>
std::optional<T> redact_record(const secrets::secret_scanner::SecretScanner& scanner, const T& record, bool& changed) {
  // The scanner walks JSON values, so the record is converted, cleaned and read back. `changed` is
  // set by the scanner even if reading back fails, so the caller can list a section as redacted
  // although it was dropped.
  wire::Value value = wire::to_value(record);
  scanner.recursive_redact(value, changed);
  auto back = wire::from_value<T>(value);
  if (!back) return std::nullopt;
  return std::move(*back);
}

// Cleans the six sections named below and leaves system_info, usage_stats and
// flake_inputs_snapshot as they are. Another section that needs cleaning has to be handled twice:
// reset when there is no scanner, and scanned when there is one.
void redact(const platform::AppHandle& app, FeedbackMetadata& metadata) {
  auto scanner = secrets::secret_scanner::SecretScanner::global(app);
  if (!scanner) {
    // Nothing leaves unredacted.
    logging::warn(kLogTarget, "Secret scanner unavailable; leaving out the feedback sections it cleans: {}",
                  scanner.error());
    metadata.changed_nix_files_diff.reset();
    metadata.build_error_output.reset();
    metadata.app_logs_content.reset();
    metadata.current_app_state_snapshot.reset();
    metadata.evolution_log_content.reset();
    metadata.ai_provider_model_info.reset();
    return;
  }
  const auto& s = **scanner;
  std::vector<std::string_view> redacted;
  // Replaces a section with its cleaned text and notes its name if something was changed. Only
  // names are collected, so the log line at the end does not repeat what was removed.
  auto text = [&](std::optional<std::string>& section, std::string_view name) {
    if (!section) return;
    auto [clean, changed] = s.redact_string(*section);
    section = std::move(clean);
    if (changed) redacted.push_back(name);
  };
  text(metadata.changed_nix_files_diff, "changed_nix_files_diff");
  text(metadata.build_error_output, "build_error_output");
  text(metadata.app_logs_content, "app_logs_content");
  if (metadata.current_app_state_snapshot) {
    bool changed = false;
    // The snapshot is already JSON, so it is cleaned in place, without the round trip that the
    // typed records need.
    s.recursive_redact(*metadata.current_app_state_snapshot, changed);
    if (changed) redacted.push_back("current_app_state_snapshot");
  }
  if (metadata.evolution_log_content) {
    bool changed = false;
    metadata.evolution_log_content = redact_record(s, *metadata.evolution_log_content, changed);
    if (changed) redacted.push_back("evolution_log_content");
  }
  if (metadata.ai_provider_model_info) {
    bool changed = false;
    metadata.ai_provider_model_info = redact_record(s, *metadata.ai_provider_model_info, changed);
    if (changed) redacted.push_back("ai_provider_model_info");
  }
  if (!redacted.empty()) {
    std::string list = "[";
    // The separator goes before every name but the first, giving for example
    // ["build_error_output", "app_logs_content"].
    for (std::size_t i = 0; i < redacted.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", redacted[i]);
    list += "]";
    logging::debug(kLogTarget, "Redacted sensitive fields from feedback metadata: {}", list);
  }
}

}  // namespace

FeedbackMetadata gather_metadata(const platform::AppHandle& app, const FeedbackMetadataRequest& request,
                                 const MetadataOptions& options) {
  const FeedbackShareOptions& share = request.share;
  std::optional<std::string> evolve_text;
  // These four sections use the stored run. Reading it once makes them describe the same record,
  // and the store is left alone when none of them is shared.
  if (share.current_app_state || share.evolution_log || share.ai_provider_model_info || share.build_error_output) {
    evolve_text = evolve_metadata_text(app);
  }
  FeedbackMetadata metadata;
  if (share.system_info) metadata.system_info = system_info(app, options);
  if (share.current_app_state) {
    metadata.current_app_state_snapshot = app_state_snapshot(app, request.feedback_type, evolve_text);
  }
  if (share.usage_stats) metadata.usage_stats = usage_stats(app);
  if (share.evolution_log) metadata.evolution_log_content = evolution_log(evolve_text);
  if (share.changed_nix_files) metadata.changed_nix_files_diff = changed_nix_files(app);
  if (share.ai_provider_model_info) metadata.ai_provider_model_info = ai_provider_model_info(app, evolve_text);
  if (share.build_error_output) metadata.build_error_output = build_error_output(evolve_text);
  if (share.flake_inputs_snapshot) metadata.flake_inputs_snapshot = flake_inputs(app);
  if (share.app_logs) metadata.app_logs_content = app_logs(app);
  // Must follow the last section filled in: anything added after this call would leave without
  // being scanned.
  redact(app, metadata);
  return metadata;
}

}  // namespace ravlin::feedback
