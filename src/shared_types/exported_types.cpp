/*
 * Fills a caller's type collection with the shared records and enums the front end gets TypeScript
 * for, one wire::describe call per type, grouped by subject. The collection is the sole output:
 * the generator program hands in an empty one, calls this once and only then renders it to text.
 * Types are picked by template argument, so no record values are passed. The list is kept by hand,
 * and a type that has a wire_info overload but no line here, such as EvolutionResult, still
 * compiles.
 */
#include "shared_types/exported_types.hpp"

#include "shared_types/account.hpp"
#include "shared_types/configurable_schema.hpp"
#include "shared_types/core.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/feedback.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/github.hpp"
#include "shared_types/helper_service.hpp"
#include "shared_types/history.hpp"
#include "shared_types/history_rows.hpp"
#include "shared_types/homebrew.hpp"
#include "shared_types/install_location.hpp"
#include "shared_types/launchd.hpp"
#include "shared_types/onboarding.hpp"
#include "shared_types/preflight.hpp"
#include "shared_types/prefs.hpp"
#include "shared_types/preview_indicator.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "shared_types/settings_io.hpp"
#include "shared_types/sync_agent.hpp"
#include "shared_types/system_defaults.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::shared_types {

// Adds to the collection it is given and returns nothing, so the caller keeps ownership and
// renders after this returns. Nested types have their own lines beside the records that use them;
// when a record gains a field of a new shared type, name that type here too.
void describe_exported_types(wire::TypeCollection& types) {
  // Repository status
  wire::describe<GitState>(types);
  // GitState wraps this snapshot in an optional, and the snapshot lists GitFileStatus entries
  // whose changeType is the ChangeType enum, so the first four lines follow one payload from the
  // outside in.
  wire::describe<GitStatus>(types);
  wire::describe<GitFileStatus>(types);
  // An enum goes through the same template as a record, though its wire_info overload returns an
  // EnumInfo rather than a RecordInfo.
  wire::describe<ChangeType>(types);
  wire::describe<FileDiffContents>(types);
  wire::describe<CommitResult>(types);
  // History and change map
  wire::describe<HistoryPage>(types);
  wire::describe<HistoryItem>(types);
  wire::describe<SemanticChangeMap>(types);
  wire::describe<SemanticChangeGroup>(types);
  wire::describe<ChangeWithSummary>(types);
  wire::describe<Commit>(types);
  // GitStatus::changes holds rows of this type as well, so the repository status group refers to
  // it too.
  wire::describe<Change>(types);
  wire::describe<ChangeSummary>(types);
  // Evolution
  wire::describe<Evolution>(types);
  wire::describe<FileEdit>(types);
  wire::describe<ThinkingEntry>(types);
  wire::describe<ToolCallRecord>(types);
  wire::describe<EvolutionState>(types);
  wire::describe<EvolveState>(types);
  wire::describe<EvolveCancelResult>(types);
  // Settings panel
  wire::describe<FieldType>(types);
  wire::describe<EnumVariant>(types);
  wire::describe<ConfigFieldSchema>(types);
  wire::describe<ConfigurableSchema>(types);
  // Preferences and onboarding
  wire::describe<GlobalPreferences>(types);
  wire::describe<UpdateChannel>(types);
  wire::describe<GitAutoUpdate>(types);
  wire::describe<UpdateInfo>(types);
  wire::describe<OnboardingState>(types);
  // Build, installation and permission status
  wire::describe<RebuildStatus>(types);
  wire::describe<NixInstallState>(types);
  wire::describe<PermissionsState>(types);
  wire::describe<Permission>(types);
  wire::describe<PermissionStatus>(types);
  // Preflights
  wire::describe<EtcClobberCheckResult>(types);
  wire::describe<EtcClobberConflict>(types);
  wire::describe<EtcClobberConflictKind>(types);
  wire::describe<ManagedFileWarning>(types);
  wire::describe<ManagedFileRoot>(types);
  wire::describe<AppManagementCheckResult>(types);
  wire::describe<AppManagementPermissionTarget>(types);
  wire::describe<AppManagementProbeFailure>(types);
  // Scans and adoption
  wire::describe<SystemDefault>(types);
  wire::describe<SystemDefaultsScan>(types);
  wire::describe<RecommendedPrompt>(types);
  wire::describe<LaunchdItem>(types);
  wire::describe<LaunchdItemType>(types);
  wire::describe<HomebrewState>(types);
  wire::describe<HomebrewItem>(types);
  wire::describe<HomebrewItemType>(types);
  // The application itself
  wire::describe<InstallLocationState>(types);
  wire::describe<PreviewIndicatorState>(types);
  wire::describe<HelperServiceStatus>(types);
  wire::describe<SyncAgentLaunchConfig>(types);
  wire::describe<SyncAgentStatus>(types);
  // GitHub connection
  wire::describe<GithubConnectStart>(types);
  wire::describe<GithubBootstrapStatus>(types);
  wire::describe<GithubBootstrapState>(types);
  wire::describe<GithubStatus>(types);
  // The server's wrapper record GithubReposResponse has no line here: read_github_repos_reply
  // unwraps it and passes on only the list of these.
  wire::describe<GithubRepo>(types);
  // Account and sync
  wire::describe<AuthStatus>(types);
  wire::describe<AuthAccount>(types);
  wire::describe<SyncResult>(types);
  wire::describe<SyncRemoteStatus>(types);
  // Settings files
  wire::describe<ExportResult>(types);
  wire::describe<ImportResult>(types);
  // Feedback
  wire::describe<FeedbackShareOptions>(types);
  wire::describe<FeedbackMetadataRequest>(types);
  // Its evolutionLogContent field is an Evolution, which is named once in the Evolution group and
  // not again here.
  wire::describe<FeedbackMetadata>(types);
  wire::describe<FeedbackSystemInfo>(types);
  wire::describe<FeedbackUsageStats>(types);
  wire::describe<FeedbackAiProviderModelInfo>(types);
  wire::describe<FeedbackFlakeInputEntry>(types);
  wire::describe<FeedbackFlakeInputsSnapshot>(types);
  // Used in two places: as the panicDetails field of FeedbackMetadata and on its own as the
  // payload of the panic notification.
  wire::describe<FeedbackPanicDetails>(types);
  // Command results
  wire::describe<Config>(types);
  wire::describe<OkResult>(types);
  wire::describe<SetDirResult>(types);
  wire::describe<CliToolsState>(types);
  wire::describe<NixCheckResult>(types);
  wire::describe<RollbackResult>(types);
  wire::describe<BuildCheckResult>(types);
  wire::describe<ImportConfigResult>(types);
  wire::describe<ConfigEditApplyResult>(types);
  // Procedure inputs of the change road
  wire::describe<EvolveInput>(types);
  wire::describe<InstallVersionInput>(types);
  wire::describe<FixWithAiInput>(types);
  wire::describe<EvolveAnswerInput>(types);
  wire::describe<AdoptManualChangesResult>(types);
  wire::describe<ApplyStreamStartInput>(types);
  wire::describe<ActivateStorePathInput>(types);
  wire::describe<FinalizeRollbackInput>(types);
  wire::describe<RestoreTargetInput>(types);
  wire::describe<GitCommitInput>(types);
  wire::describe<GitCommitFileInput>(types);
  wire::describe<GitDiscardFileInput>(types);
  wire::describe<GitFileDiffContentsInput>(types);
  wire::describe<GetHistoryInput>(types);
  wire::describe<GenerateHistoryFromInput>(types);
}

}  // namespace ravlin::shared_types
