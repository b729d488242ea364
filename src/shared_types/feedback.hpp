#pragma once
// Records of a feedback report: the front end asks for metadata with a
// `FeedbackMetadataRequest` (argument `request` of `feedback_gather_metadata`,
// input key `request` of `feedback.gatherMetadata`) and receives a
// `FeedbackMetadata` whose sections are filled only for what the user agreed
// to share. Also the panic details the panic hook captures.
//
// Only `FeedbackShareOptions`, `FeedbackMetadataRequest` and
// `FeedbackAiProviderModelInfo` are read; every other record is written
// only, every key always present (null when absent).

#include <cstdint>
#include <optional>
#include <string>

#include "shared_types/evolve.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

// The nine opt-in flags; all required when read.
struct FeedbackShareOptions {
  bool current_app_state = false;
  bool system_info = false;
  bool usage_stats = false;
  bool evolution_log = false;
  bool changed_nix_files = false;
  bool ai_provider_model_info = false;
  bool build_error_output = false;
  bool flake_inputs_snapshot = false;
  bool app_logs = false;
  bool operator==(const FeedbackShareOptions&) const = default;
};

struct FeedbackMetadataRequest {
  std::string feedback_type;  // free text chosen by the front end
  FeedbackShareOptions share;
  bool operator==(const FeedbackMetadataRequest&) const = default;
};

struct FeedbackSystemInfo {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> arch;
  std::optional<std::string> nix_version;
  std::optional<std::string> app_version;
  bool operator==(const FeedbackSystemInfo&) const = default;
};

struct FeedbackUsageStats {
  std::optional<std::uint64_t> total_evolutions;
  std::optional<double> success_rate;  // percent, 0 to 100; not finite is written null
  std::optional<double> avg_iterations;
  std::optional<std::string> last_computed_at;  // RFC 3339
  std::optional<wire::Value> extra;
  bool operator==(const FeedbackUsageStats&) const = default;
};

// Also converted into a generic value and read back from one, so that its
// texts can be redacted.
struct FeedbackAiProviderModelInfo {
  std::optional<std::string> evolve_provider;
  std::optional<std::string> evolve_model;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::uint64_t> iterations;
  std::optional<std::uint64_t> build_attempts;
  bool operator==(const FeedbackAiProviderModelInfo&) const = default;
};

// The locked state of one flake input as "flake.lock" records it.
struct FeedbackFlakeInputEntry {
  std::optional<std::string> rev;
  std::optional<std::int64_t> last_modified;  // Unix seconds
  std::optional<std::string> nar_hash;
  bool operator==(const FeedbackFlakeInputEntry&) const = default;
};

// Keys are the input names as they stand: "nixpkgs", "nix-darwin", "home-manager".
struct FeedbackFlakeInputsSnapshot {
  std::optional<FeedbackFlakeInputEntry> nixpkgs;
  std::optional<FeedbackFlakeInputEntry> nix_darwin;
  std::optional<FeedbackFlakeInputEntry> home_manager;
  bool operator==(const FeedbackFlakeInputsSnapshot&) const = default;
};

// Also the payload of the panic notification (see events.hpp).
struct FeedbackPanicDetails {
  std::string message;
  std::optional<std::string> location;  // "file:line:column"
  std::optional<std::string> backtrace;
  std::string timestamp;  // RFC 3339 in UTC
  bool operator==(const FeedbackPanicDetails&) const = default;
};

struct FeedbackMetadata {
  std::optional<wire::Value> current_app_state_snapshot;
  std::optional<FeedbackSystemInfo> system_info;
  std::optional<FeedbackUsageStats> usage_stats;
  std::optional<Evolution> evolution_log_content;
  std::optional<std::string> changed_nix_files_diff;
  std::optional<FeedbackAiProviderModelInfo> ai_provider_model_info;
  std::optional<std::string> build_error_output;
  std::optional<FeedbackFlakeInputsSnapshot> flake_inputs_snapshot;
  std::optional<std::string> app_logs_content;
  std::optional<FeedbackPanicDetails> panic_details;  // no flag: the gathering leaves it absent
  bool operator==(const FeedbackMetadata&) const = default;
};

const wire::RecordInfo<FeedbackShareOptions>& wire_info(wire::Tag<FeedbackShareOptions>);
const wire::RecordInfo<FeedbackMetadataRequest>& wire_info(wire::Tag<FeedbackMetadataRequest>);
const wire::RecordInfo<FeedbackSystemInfo>& wire_info(wire::Tag<FeedbackSystemInfo>);
const wire::RecordInfo<FeedbackUsageStats>& wire_info(wire::Tag<FeedbackUsageStats>);
const wire::RecordInfo<FeedbackAiProviderModelInfo>& wire_info(wire::Tag<FeedbackAiProviderModelInfo>);
const wire::RecordInfo<FeedbackFlakeInputEntry>& wire_info(wire::Tag<FeedbackFlakeInputEntry>);
const wire::RecordInfo<FeedbackFlakeInputsSnapshot>& wire_info(wire::Tag<FeedbackFlakeInputsSnapshot>);
const wire::RecordInfo<FeedbackPanicDetails>& wire_info(wire::Tag<FeedbackPanicDetails>);
const wire::RecordInfo<FeedbackMetadata>& wire_info(wire::Tag<FeedbackMetadata>);

}  // namespace ravlin::shared_types
