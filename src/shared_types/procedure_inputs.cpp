/*
 * Holds the tables that map the procedures' input records, and one result record, to JSON keys.
 * Overload resolution on the record type inside wire::Tag picks the table; the tag's value is not
 * used. Each table is a function-local static, so the first call builds it and later calls return
 * the same object. The key is a string literal beside a member pointer: renaming a C++ member
 * leaves the JSON unchanged, while changing the literal breaks existing callers. The order of a
 * field list must follow the struct, because input may also come as a plain array.
 */
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::shared_types {

using wire::field;

// The nested config has its own table in sync_agent.cpp. With or_default, an input of {} leaves
// config as nullopt, which differs from a config object whose switches are false.
const wire::RecordInfo<InstallSyncAgentInput>& wire_info(wire::Tag<InstallSyncAgentInput>) {
  static const auto info = wire::record<InstallSyncAgentInput>(
      "InstallSyncAgentInput", "", {field<&InstallSyncAgentInput::config>("config").or_default()});
  return info;
}

const wire::RecordInfo<ProviderInput>& wire_info(wire::Tag<ProviderInput>) {
  static const auto info = wire::record<ProviderInput>("ProviderInput", "",
                                                       {field<&ProviderInput::provider>("provider")});
  return info;
}

// In array form the provider comes first and the list second, as in ["p", ["m1", "m2"]]; an empty
// list is still a value and differs from a missing key.
const wire::RecordInfo<SetCachedInput>& wire_info(wire::Tag<SetCachedInput>) {
  static const auto info = wire::record<SetCachedInput>(
      "SetCachedInput", "", {field<&SetCachedInput::provider>("provider"), field<&SetCachedInput::models>("models")});
  return info;
}

const wire::RecordInfo<ListModelsInput>& wire_info(wire::Tag<ListModelsInput>) {
  static const auto info = wire::record<ListModelsInput>("ListModelsInput", "",
                                                         {field<&ListModelsInput::tool>("tool")});
  return info;
}

// The path is plain text at this level: the table does nothing to confine it to the repository, so
// whoever uses the record has to resolve and check it.
const wire::RecordInfo<ReadFileInput>& wire_info(wire::Tag<ReadFileInput>) {
  static const auto info = wire::record<ReadFileInput>("ReadFileInput", "",
                                                       {field<&ReadFileInput::rel_path>("relPath")});
  return info;
}

// Both members are strings, so swapping these two entries would still compile and still read array
// input, but with the path and the text exchanged.
const wire::RecordInfo<WriteFileInput>& wire_info(wire::Tag<WriteFileInput>) {
  static const auto info = wire::record<WriteFileInput>(
      "WriteFileInput", "", {field<&WriteFileInput::rel_path>("relPath"), field<&WriteFileInput::content>("content")});
  return info;
}

const wire::RecordInfo<SendInput>& wire_info(wire::Tag<SendInput>) {
  static const auto info = wire::record<SendInput>("SendInput", "", {field<&SendInput::message>("message")});
  return info;
}

// The whole request sits under one key, so the JSON has an extra level: {"request": {...}}. Its
// inner keys come from the table of FeedbackMetadataRequest.
const wire::RecordInfo<GatherMetadataInput>& wire_info(wire::Tag<GatherMetadataInput>) {
  static const auto info = wire::record<GatherMetadataInput>("GatherMetadataInput", "",
                                                             {field<&GatherMetadataInput::request>("request")});
  return info;
}

// Read as free text; the identifiers listed at the struct are not enforced by this table.
const wire::RecordInfo<RequestInput>& wire_info(wire::Tag<RequestInput>) {
  static const auto info = wire::record<RequestInput>("RequestInput", "",
                                                      {field<&RequestInput::permission_id>("permissionId")});
  return info;
}

// No or_default here, unlike the optional members in this file, so the choice about secrets is
// meant to be stated by the caller.
const wire::RecordInfo<ExportInput>& wire_info(wire::Tag<ExportInput>) {
  static const auto info = wire::record<ExportInput>("ExportInput", "",
                                                     {field<&ExportInput::include_secrets>("includeSecrets")});
  return info;
}

// Its header overload of refuses_repeated_keys returns true, and that setting lives apart from
// this table; a new input carrying such records needs both.
const wire::RecordInfo<ApplyDiffInput>& wire_info(wire::Tag<ApplyDiffInput>) {
  static const auto info = wire::record<ApplyDiffInput>("ApplyDiffInput", "", {field<&ApplyDiffInput::diff>("diff")});
  return info;
}

const wire::RecordInfo<AddItemsInput>& wire_info(wire::Tag<AddItemsInput>) {
  static const auto info = wire::record<AddItemsInput>("AddItemsInput", "", {field<&AddItemsInput::items>("items")});
  return info;
}

const wire::RecordInfo<ApplyItemsInput>& wire_info(wire::Tag<ApplyItemsInput>) {
  static const auto info = wire::record<ApplyItemsInput>("ApplyItemsInput", "",
                                                         {field<&ApplyItemsInput::items>("items")});
  return info;
}

// The key repeats the member name, so the list is wrapped in an object, {"defaults": [...]}, and
// its order is that of the vector.
const wire::RecordInfo<ApplyDefaultsInput>& wire_info(wire::Tag<ApplyDefaultsInput>) {
  static const auto info = wire::record<ApplyDefaultsInput>("ApplyDefaultsInput", "",
                                                            {field<&ApplyDefaultsInput::defaults>("defaults")});
  return info;
}

// The value is a generic wire::Value, so this table cannot check that it fits the record named by
// structName; that has to happen where the name is looked up.
const wire::RecordInfo<SetInput>& wire_info(wire::Tag<SetInput>) {
  static const auto info = wire::record<SetInput>(
      "SetInput", "", {field<&SetInput::struct_name>("structName"), field<&SetInput::value>("value")});
  return info;
}

const wire::RecordInfo<AddInput>& wire_info(wire::Tag<AddInput>) {
  static const auto info = wire::record<AddInput>("AddInput", "", {field<&AddInput::prompt>("prompt")});
  return info;
}

const wire::RecordInfo<EvolveInput>& wire_info(wire::Tag<EvolveInput>) {
  static const auto info = wire::record<EvolveInput>("EvolveInput", "",
                                                     {field<&EvolveInput::description>("description")});
  return info;
}

// The error text is the required part. {"error": "x"} leaves error_type as nullopt, so code using
// the record must handle a missing type.
const wire::RecordInfo<FixWithAiInput>& wire_info(wire::Tag<FixWithAiInput>) {
  static const auto info = wire::record<FixWithAiInput>(
      "FixWithAiInput", "",
      {
          field<&FixWithAiInput::error>("error"),
          field<&FixWithAiInput::error_type>("errorType").or_default(),
      });
  return info;
}

const wire::RecordInfo<EvolveAnswerInput>& wire_info(wire::Tag<EvolveAnswerInput>) {
  static const auto info = wire::record<EvolveAnswerInput>("EvolveAnswerInput", "",
                                                           {field<&EvolveAnswerInput::answer>("answer")});
  return info;
}

const wire::RecordInfo<InstallVersionInput>& wire_info(wire::Tag<InstallVersionInput>) {
  static const auto info = wire::record<InstallVersionInput>("InstallVersionInput", "",
                                                             {field<&InstallVersionInput::version>("version")});
  return info;
}

// A missing hostOverride stays nullopt, which is distinct from an override given as an empty
// string.
const wire::RecordInfo<ApplyStreamStartInput>& wire_info(wire::Tag<ApplyStreamStartInput>) {
  static const auto info = wire::record<ApplyStreamStartInput>(
      "ApplyStreamStartInput", "", {field<&ApplyStreamStartInput::host_override>("hostOverride").or_default()});
  return info;
}

const wire::RecordInfo<ActivateStorePathInput>& wire_info(wire::Tag<ActivateStorePathInput>) {
  static const auto info = wire::record<ActivateStorePathInput>(
      "ActivateStorePathInput", "", {field<&ActivateStorePathInput::store_path>("storePath")});
  return info;
}

// Both keys may be left out independently, so {} reads as a record with neither a store path nor a
// changeset id. The consumer must cope with all four combinations.
const wire::RecordInfo<FinalizeRollbackInput>& wire_info(wire::Tag<FinalizeRollbackInput>) {
  static const auto info = wire::record<FinalizeRollbackInput>(
      "FinalizeRollbackInput", "",
      {
          field<&FinalizeRollbackInput::store_path>("storePath").or_default(),
          field<&FinalizeRollbackInput::changeset_id>("changesetId").or_default(),
      });
  return info;
}

const wire::RecordInfo<RestoreTargetInput>& wire_info(wire::Tag<RestoreTargetInput>) {
  static const auto info = wire::record<RestoreTargetInput>("RestoreTargetInput", "",
                                                            {field<&RestoreTargetInput::target_hash>("targetHash")});
  return info;
}

// The one result among these records: the table describes what is answered, so the key evolutionId
// is what the front end looks for.
const wire::RecordInfo<AdoptManualChangesResult>& wire_info(wire::Tag<AdoptManualChangesResult>) {
  static const auto info = wire::record<AdoptManualChangesResult>(
      "AdoptManualChangesResult", "", {field<&AdoptManualChangesResult::evolution_id>("evolutionId")});
  return info;
}

const wire::RecordInfo<GitCommitInput>& wire_info(wire::Tag<GitCommitInput>) {
  static const auto info = wire::record<GitCommitInput>("GitCommitInput", "",
                                                        {field<&GitCommitInput::message>("message")});
  return info;
}

// Two string members again: the file name must stay ahead of the message, since an array such as
// ["a.nix", "fix"] is matched by position and a swap would raise no type error.
const wire::RecordInfo<GitCommitFileInput>& wire_info(wire::Tag<GitCommitFileInput>) {
  static const auto info = wire::record<GitCommitFileInput>("GitCommitFileInput", "",
                                                            {
                                                                field<&GitCommitFileInput::filename>("filename"),
                                                                field<&GitCommitFileInput::message>("message"),
                                                            });
  return info;
}

const wire::RecordInfo<GitDiscardFileInput>& wire_info(wire::Tag<GitDiscardFileInput>) {
  static const auto info = wire::record<GitDiscardFileInput>("GitDiscardFileInput", "",
                                                             {field<&GitDiscardFileInput::filename>("filename")});
  return info;
}

// Takes a list even for a single file, as in {"filenames": ["a.nix"]}; an empty list is
// representable and reaches the consumer as an empty vector.
const wire::RecordInfo<GitFileDiffContentsInput>& wire_info(wire::Tag<GitFileDiffContentsInput>) {
  static const auto info = wire::record<GitFileDiffContentsInput>(
      "GitFileDiffContentsInput", "", {field<&GitFileDiffContentsInput::filenames>("filenames")});
  return info;
}

// Paging over newest-first history: limit 20 with offset 40 asks for the 41st to 60th newest
// items. Absent values stay nullopt instead of becoming 0, so the backend can tell "use the
// default" from an explicit 0, and has to supply the defaults itself.
const wire::RecordInfo<GetHistoryInput>& wire_info(wire::Tag<GetHistoryInput>) {
  static const auto info = wire::record<GetHistoryInput>(
      "GetHistoryInput", "",
      {
          field<&GetHistoryInput::limit>("limit", "Max items to return (page size). `None` uses the backend default.")
              .or_default(),
          field<&GetHistoryInput::offset>("offset",
                                          "Number of items to skip from HEAD (newest-first offset). `None` = 0.")
              .or_default(),
      });
  return info;
}

// Neither field has or_default, so the 0 that the struct gives number is only its C++ starting
// value. The member is unsigned and cannot hold a negative count.
const wire::RecordInfo<GenerateHistoryFromInput>& wire_info(wire::Tag<GenerateHistoryFromInput>) {
  static const auto info = wire::record<GenerateHistoryFromInput>(
      "GenerateHistoryFromInput", "",
      {
          field<&GenerateHistoryFromInput::commit_hash>("commitHash"),
          field<&GenerateHistoryFromInput::number>("number"),
      });
  return info;
}

}  // namespace ravlin::shared_types
