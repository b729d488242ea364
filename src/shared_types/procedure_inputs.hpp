#pragma once
// The input records of the procedures that start, steer and finish changes
// (the "darwin", "git" and "history" groups) and the one output record they
// own. Each reads a JSON object with these camelCase keys or an array of the
// fields in this order; other keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared_types/feedback.hpp"
#include "shared_types/homebrew.hpp"
#include "shared_types/launchd.hpp"
#include "shared_types/sync_agent.hpp"
#include "shared_types/system_defaults.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

struct EvolveInput {
  std::string description;
  bool operator==(const EvolveInput&) const = default;
};

struct FixWithAiInput {
  std::string error;
  std::optional<std::string> error_type;
  bool operator==(const FixWithAiInput&) const = default;
};

struct EvolveAnswerInput {
  std::string answer;
  bool operator==(const EvolveAnswerInput&) const = default;
};

struct ApplyStreamStartInput {
  std::optional<std::string> host_override;
  bool operator==(const ApplyStreamStartInput&) const = default;
};

struct InstallVersionInput {
  std::string version;
  bool operator==(const InstallVersionInput&) const = default;
};

struct ActivateStorePathInput {
  std::string store_path;
  bool operator==(const ActivateStorePathInput&) const = default;
};

struct FinalizeRollbackInput {
  std::optional<std::string> store_path;
  std::optional<std::int64_t> changeset_id;
  bool operator==(const FinalizeRollbackInput&) const = default;
};

struct RestoreTargetInput {
  std::string target_hash;
  bool operator==(const RestoreTargetInput&) const = default;
};

struct AdoptManualChangesResult {
  std::int64_t evolution_id = 0;
  bool operator==(const AdoptManualChangesResult&) const = default;
};

struct GitCommitInput {
  std::string message;
  bool operator==(const GitCommitInput&) const = default;
};

struct GitCommitFileInput {
  std::string filename;
  std::string message;
  bool operator==(const GitCommitFileInput&) const = default;
};

struct GitDiscardFileInput {
  std::string filename;
  bool operator==(const GitDiscardFileInput&) const = default;
};

struct GitFileDiffContentsInput {
  std::vector<std::string> filenames;
  bool operator==(const GitFileDiffContentsInput&) const = default;
};

struct GetHistoryInput {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  bool operator==(const GetHistoryInput&) const = default;
};

struct GenerateHistoryFromInput {
  std::string commit_hash;
  std::uint64_t number = 0;
  bool operator==(const GenerateHistoryFromInput&) const = default;
};

// devConfigs.set: the registered record's name and its new values.
struct SetInput {
  std::string struct_name;
  wire::Value value;
  bool operator==(const SetInput&) const = default;
};

// promptHistory.add: the request text, kept exactly as sent.
struct AddInput {
  std::string prompt;
  bool operator==(const AddInput&) const = default;
};

// homebrew.applyDiff: the chosen part of a state diff.
struct ApplyDiffInput {
  HomebrewState diff;
  bool operator==(const ApplyDiffInput&) const = default;
};

// homebrew.addItems.
struct AddItemsInput {
  std::vector<HomebrewItem> items;
  bool operator==(const AddItemsInput&) const = default;
};

// launchd.applyItems.
struct ApplyItemsInput {
  std::vector<LaunchdItem> items;
  bool operator==(const ApplyItemsInput&) const = default;
};

// scanner.applyDefaults.
struct ApplyDefaultsInput {
  std::vector<SystemDefault> defaults;
  bool operator==(const ApplyDefaultsInput&) const = default;
};

// settings.export: whether keys holding API keys are written too.
struct ExportInput {
  bool include_secrets = false;
  bool operator==(const ExportInput&) const = default;
};

// feedback.gatherMetadata: the category and the sections the user shares.
struct GatherMetadataInput {
  FeedbackMetadataRequest request;
  bool operator==(const GatherMetadataInput&) const = default;
};

// permissions.request: "desktop", "documents", "admin", "full-disk",
// "app-management" or "privileged-helper".
struct RequestInput {
  std::string permission_id;
  bool operator==(const RequestInput&) const = default;
};

// editor.readFile: a path relative to the repository root.
struct ReadFileInput {
  std::string rel_path;
  bool operator==(const ReadFileInput&) const = default;
};

// editor.writeFile: the file's whole new text.
struct WriteFileInput {
  std::string rel_path;
  std::string content;
  bool operator==(const WriteFileInput&) const = default;
};

// lsp.send: one message body, passed on as it is.
struct SendInput {
  std::string message;
  bool operator==(const SendInput&) const = default;
};

// models.getCached, models.clearCached: the provider key, used as given.
struct ProviderInput {
  std::string provider;
  bool operator==(const ProviderInput&) const = default;
};

// models.setCached: the names to keep, in order.
struct SetCachedInput {
  std::string provider;
  std::vector<std::string> models;
  bool operator==(const SetCachedInput&) const = default;
};

// cli.listModels: the command-line agent asked.
struct ListModelsInput {
  std::string tool;
  bool operator==(const ListModelsInput&) const = default;
};

// darwin.syncAgentInstall: the agent's settings; none when absent or null.
struct InstallSyncAgentInput {
  std::optional<SyncAgentLaunchConfig> config;
  bool operator==(const InstallSyncAgentInput&) const = default;
};

const wire::RecordInfo<InstallSyncAgentInput>& wire_info(wire::Tag<InstallSyncAgentInput>);
const wire::RecordInfo<ProviderInput>& wire_info(wire::Tag<ProviderInput>);
const wire::RecordInfo<SetCachedInput>& wire_info(wire::Tag<SetCachedInput>);
const wire::RecordInfo<ListModelsInput>& wire_info(wire::Tag<ListModelsInput>);
const wire::RecordInfo<ReadFileInput>& wire_info(wire::Tag<ReadFileInput>);
const wire::RecordInfo<WriteFileInput>& wire_info(wire::Tag<WriteFileInput>);
const wire::RecordInfo<SendInput>& wire_info(wire::Tag<SendInput>);
const wire::RecordInfo<GatherMetadataInput>& wire_info(wire::Tag<GatherMetadataInput>);
const wire::RecordInfo<RequestInput>& wire_info(wire::Tag<RequestInput>);
const wire::RecordInfo<ExportInput>& wire_info(wire::Tag<ExportInput>);
const wire::RecordInfo<ApplyDiffInput>& wire_info(wire::Tag<ApplyDiffInput>);
const wire::RecordInfo<AddItemsInput>& wire_info(wire::Tag<AddItemsInput>);
const wire::RecordInfo<ApplyItemsInput>& wire_info(wire::Tag<ApplyItemsInput>);
const wire::RecordInfo<ApplyDefaultsInput>& wire_info(wire::Tag<ApplyDefaultsInput>);
const wire::RecordInfo<SetInput>& wire_info(wire::Tag<SetInput>);
const wire::RecordInfo<AddInput>& wire_info(wire::Tag<AddInput>);
const wire::RecordInfo<EvolveInput>& wire_info(wire::Tag<EvolveInput>);
const wire::RecordInfo<FixWithAiInput>& wire_info(wire::Tag<FixWithAiInput>);
const wire::RecordInfo<EvolveAnswerInput>& wire_info(wire::Tag<EvolveAnswerInput>);
const wire::RecordInfo<ApplyStreamStartInput>& wire_info(wire::Tag<ApplyStreamStartInput>);
const wire::RecordInfo<InstallVersionInput>& wire_info(wire::Tag<InstallVersionInput>);
const wire::RecordInfo<ActivateStorePathInput>& wire_info(wire::Tag<ActivateStorePathInput>);
const wire::RecordInfo<FinalizeRollbackInput>& wire_info(wire::Tag<FinalizeRollbackInput>);
const wire::RecordInfo<RestoreTargetInput>& wire_info(wire::Tag<RestoreTargetInput>);
const wire::RecordInfo<AdoptManualChangesResult>& wire_info(wire::Tag<AdoptManualChangesResult>);
const wire::RecordInfo<GitCommitInput>& wire_info(wire::Tag<GitCommitInput>);
const wire::RecordInfo<GitCommitFileInput>& wire_info(wire::Tag<GitCommitFileInput>);
const wire::RecordInfo<GitDiscardFileInput>& wire_info(wire::Tag<GitDiscardFileInput>);
const wire::RecordInfo<GitFileDiffContentsInput>& wire_info(wire::Tag<GitFileDiffContentsInput>);
const wire::RecordInfo<GetHistoryInput>& wire_info(wire::Tag<GetHistoryInput>);
const wire::RecordInfo<GenerateHistoryFromInput>& wire_info(wire::Tag<GenerateHistoryFromInput>);

// The inputs that carry records refusing a repeated key refuse one anywhere
// in their text, as the twin commands read those records: the scan and
// adoption records, and a settings record's values.
constexpr bool refuses_repeated_keys(wire::Tag<ApplyDiffInput>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<AddItemsInput>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<ApplyItemsInput>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<ApplyDefaultsInput>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<SetInput>) { return true; }

}  // namespace ravlin::shared_types
