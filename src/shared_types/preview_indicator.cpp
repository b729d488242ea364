/*
 * Ties each member of the preview state to its JSON key and a description, in one table that is
 * built on the first call and then shared. A member added to the struct stays out of the table
 * until a field line names it here.
 */
#include "shared_types/preview_indicator.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<PreviewIndicatorState>& wire_info(wire::Tag<PreviewIndicatorState>) {
  using S = PreviewIndicatorState;
  // A function-local static is initialised once, even under concurrent first calls, so the
  // returned reference stays valid afterwards.
  static const auto info = wire::record<S>(
      "PreviewIndicatorState", "State sent to the preview indicator window.",
      {
          field<&S::visible>("visible", "Whether the floating preview indicator should be visible."),
          field<&S::summary>("summary", "Summary text displayed in the indicator."),
          field<&S::files_changed>("filesChanged", "Number of changed files represented by the indicator."),
          field<&S::additions>("additions", "Added lines displayed in the indicator."),
          field<&S::deletions>("deletions", "Removed lines displayed in the indicator."),
          field<&S::is_loading>("isLoading", "Whether the indicator should show a loading state."),
      });
  return info;
}

}  // namespace ravlin::shared_types
