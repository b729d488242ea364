#include "shared_types/exported_types.hpp"

#include "shared_types/configurable_schema.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history.hpp"
#include "shared_types/history_rows.hpp"
#include "shared_types/onboarding.hpp"
#include "shared_types/prefs.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::shared_types {

void describe_exported_types(wire::TypeCollection& types) {
  // Repository status
  wire::describe<GitState>(types);
  wire::describe<GitStatus>(types);
  wire::describe<GitFileStatus>(types);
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
}

}  // namespace ravlin::shared_types
