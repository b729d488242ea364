/*
 * Binds the members of the feedback structs to their JSON keys and to the descriptions the front
 * end sees. Each wire_info overload is chosen by the type of its tag, whose value is not used, and
 * returns a reference to one table built on the first call. A request comes in with its share
 * flags and a metadata record goes out with the matching sections, but these tables hold only
 * names and texts; deciding what to fill happens elsewhere. The compiler checks the member
 * pointers, while a misspelt key is just another string to it.
 */
#include "shared_types/feedback.hpp"

namespace ravlin::shared_types {

using wire::field;

// These keys are read as well as written, and every flag is required, so renaming one makes
// requests that still send the old key fail.
const wire::RecordInfo<FeedbackShareOptions>& wire_info(wire::Tag<FeedbackShareOptions>) {
  using O = FeedbackShareOptions;
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Later calls reuse it, and the returned reference stays valid until static
  // objects are destroyed at program exit. The other tables follow the same pattern.
  static const auto info = wire::record<O>(
      "FeedbackShareOptions", "Options indicating which feedback artifacts the user allows sharing.",
      {
          field<&O::current_app_state>("currentAppState", "Include the current widget/store state snapshot."),
          field<&O::system_info>("systemInfo", "Include OS, architecture, Nix, and app version details."),
          field<&O::usage_stats>("usageStats", "Include aggregated usage statistics."),
          field<&O::evolution_log>("evolutionLog", "Include the active evolution log."),
          field<&O::changed_nix_files>("changedNixFiles", "Include the current diff for changed Nix files."),
          field<&O::ai_provider_model_info>("aiProviderModelInfo",
                                            "Include selected AI provider/model and usage details."),
          field<&O::build_error_output>("buildErrorOutput", "Include the latest build error output, if any."),
          field<&O::flake_inputs_snapshot>("flakeInputsSnapshot", "Include selected `flake.lock` input metadata."),
          field<&O::app_logs>("appLogs", "Include recent application logs."),
      });
  return info;
}

// The feedback type is a plain string and not an enum, so a new category needs no change in this
// table. The share field nests the flag record described above.
const wire::RecordInfo<FeedbackMetadataRequest>& wire_info(wire::Tag<FeedbackMetadataRequest>) {
  using R = FeedbackMetadataRequest;
  static const auto info = wire::record<R>(
      "FeedbackMetadataRequest", "Request payload for gathering feedback metadata.",
      {
          field<&R::feedback_type>("feedbackType", "Feedback category selected by the user."),
          field<&R::share>("share", "User opt-in flags controlling which artifacts may be gathered."),
      });
  return info;
}

// Each value is optional on its own, so one that could not be found does not cost the others: with
// no Nix detected, nixVersion is written as null while osName and arch keep their texts.
const wire::RecordInfo<FeedbackSystemInfo>& wire_info(wire::Tag<FeedbackSystemInfo>) {
  using S = FeedbackSystemInfo;
  static const auto info = wire::record<S>(
      "FeedbackSystemInfo", "System information captured from the runtime.",
      {
          field<&S::os_name>("osName", "Operating system name, e.g. `macOS`."),
          field<&S::os_version>("osVersion", "Operating system version string."),
          field<&S::arch>("arch", "Hardware/system architecture, e.g. `aarch64-darwin`."),
          field<&S::nix_version>("nixVersion", "Installed Nix version, when detected."),
          field<&S::app_version>("appVersion", "ravlin application version."),
      });
  return info;
}

// The success rate is a percentage, not a fraction: 3 successes in 4 runs is 75, not 0.75. A rate
// computed in floating point from no runs, 0.0 / 0.0, is not a number and is therefore written as
// null. The extra field takes a generic value, so its inner keys are not described here.
const wire::RecordInfo<FeedbackUsageStats>& wire_info(wire::Tag<FeedbackUsageStats>) {
  using U = FeedbackUsageStats;
  static const auto info = wire::record<U>(
      "FeedbackUsageStats", "Aggregated usage stats for feedback.",
      {
          field<&U::total_evolutions>("totalEvolutions", "Number of evolutions recorded locally."),
          field<&U::success_rate>("successRate", "Percentage of evolutions that completed successfully."),
          field<&U::avg_iterations>("avgIterations", "Average number of agent iterations per evolution."),
          field<&U::last_computed_at>("lastComputedAt", "Timestamp when the stats were computed."),
          field<&U::extra>("extra", "Additional structured usage fields that are not part of the stable contract."),
      });
  return info;
}

// Redaction turns this record into a generic value and back through these keys, so each key has to
// work in both directions. The token count is 32 bits wide, up to 4294967295, while the iteration
// and build counts have 64.
const wire::RecordInfo<FeedbackAiProviderModelInfo>& wire_info(wire::Tag<FeedbackAiProviderModelInfo>) {
  using I = FeedbackAiProviderModelInfo;
  static const auto info = wire::record<I>(
      "FeedbackAiProviderModelInfo", "AI provider/model info and usage signals.",
      {
          field<&I::evolve_provider>("evolveProvider", "Provider used for evolution requests."),
          field<&I::evolve_model>("evolveModel", "Model used for evolution requests."),
          field<&I::summary_provider>("summaryProvider", "Provider used for summary requests."),
          field<&I::summary_model>("summaryModel", "Model used for summary requests."),
          field<&I::total_tokens>("totalTokens", "Token count reported for the related AI run."),
          field<&I::latency_ms>("latencyMs", "Latency in milliseconds for the related AI run."),
          field<&I::iterations>("iterations", "Iterations completed by the related evolution."),
          field<&I::build_attempts>("buildAttempts", "Build attempts completed by the related evolution."),
      });
  return info;
}

// The lastModified value is in seconds, while a JavaScript Date takes milliseconds: 86400, one day
// after the epoch, has to become 86400000 before it is used there.
const wire::RecordInfo<FeedbackFlakeInputEntry>& wire_info(wire::Tag<FeedbackFlakeInputEntry>) {
  using E = FeedbackFlakeInputEntry;
  static const auto info = wire::record<E>(
      "FeedbackFlakeInputEntry", "Flake input metadata captured from flake.lock.",
      {
          field<&E::rev>("rev", "Git revision for the flake input."),
          field<&E::last_modified>("lastModified", "Flake input last-modified timestamp from `flake.lock`."),
          field<&E::nar_hash>("narHash", "Store hash for the locked input."),
      });
  return info;
}

// Two keys contain a hyphen, which a C++ member name cannot, hence nix_darwin against
// "nix-darwin". The front end needs bracket access for them, as in snapshot["nix-darwin"]. Only
// these three inputs have a place in the record; another one needs a new member and a new row.
const wire::RecordInfo<FeedbackFlakeInputsSnapshot>& wire_info(wire::Tag<FeedbackFlakeInputsSnapshot>) {
  using S = FeedbackFlakeInputsSnapshot;
  static const auto info = wire::record<S>(
      "FeedbackFlakeInputsSnapshot", "Snapshot of selected flake inputs.",
      {
          field<&S::nixpkgs>("nixpkgs", "Locked `nixpkgs` input metadata."),
          field<&S::nix_darwin>("nix-darwin", "Locked `nix-darwin` input metadata."),
          field<&S::home_manager>("home-manager", "Locked `home-manager` input metadata."),
      });
  return info;
}

// Message and timestamp are plain strings and so are present in every report, while location and
// backtrace may be null. A changed key reaches both the feedback metadata and the panic
// notification.
const wire::RecordInfo<FeedbackPanicDetails>& wire_info(wire::Tag<FeedbackPanicDetails>) {
  using P = FeedbackPanicDetails;
  static const auto info = wire::record<P>(
      "FeedbackPanicDetails", "Panic details captured when the backend panics.",
      {
          field<&P::message>("message", "Panic message captured by the panic hook."),
          field<&P::location>("location", "Source location reported by the runtime, when available."),
          field<&P::backtrace>("backtrace", "Captured backtrace, when available."),
          field<&P::timestamp>("timestamp", "UTC timestamp when the panic was captured."),
      });
  return info;
}

// Nine of the ten sections answer to a flag in FeedbackShareOptions; panicDetails has none. Five
// sections share their flag's key, but four differ: currentAppState gives currentAppStateSnapshot,
// evolutionLog gives evolutionLogContent, changedNixFiles gives changedNixFilesDiff and appLogs
// gives appLogsContent. Code that pairs flags with sections by equal names would miss those four.
const wire::RecordInfo<FeedbackMetadata>& wire_info(wire::Tag<FeedbackMetadata>) {
  using M = FeedbackMetadata;
  static const auto info = wire::record<M>(
      "FeedbackMetadata", "Metadata collected for feedback submission based on user opt-in.",
      {
          field<&M::current_app_state_snapshot>("currentAppStateSnapshot",
                                                "Current frontend/store snapshot, represented as arbitrary JSON."),
          field<&M::system_info>("systemInfo", "Runtime system information."),
          field<&M::usage_stats>("usageStats", "Aggregated local usage statistics."),
          field<&M::evolution_log_content>("evolutionLogContent", "Captured evolution log content."),
          field<&M::changed_nix_files_diff>("changedNixFilesDiff", "Diff for changed Nix files at submission time."),
          field<&M::ai_provider_model_info>("aiProviderModelInfo", "AI provider/model metadata for the related run."),
          field<&M::build_error_output>("buildErrorOutput", "Latest build error output."),
          field<&M::flake_inputs_snapshot>("flakeInputsSnapshot", "Selected locked flake input metadata."),
          field<&M::app_logs_content>("appLogsContent", "Recent application log content."),
          field<&M::panic_details>("panicDetails", "Panic details when feedback is submitted after a crash."),
      });
  return info;
}

}  // namespace ravlin::shared_types
