#include "shared_types/exported_types.hpp"

#include "shared_types/configurable_schema.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history.hpp"
#include "shared_types/history_rows.hpp"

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
}

}  // namespace ravlin::shared_types
