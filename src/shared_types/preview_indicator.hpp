#pragma once
// What the floating preview-indicator window shows. The front end sends it
// (argument `state` of `preview_indicator_update`, input of
// `previewIndicator.update`); the shell keeps the last one, sends it to the
// window as "preview-indicator:update" and answers it back.
//
// Front-end text refuses a repeated key (refuses_repeated_keys below): command
// arguments are read so, other text with wire::from_input_text.
// The counts are machine-size counts ("usize" in reading messages).

#include <optional>
#include <string>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// The default value is the empty indicator state.
struct PreviewIndicatorState {
  bool visible = false;
  std::optional<std::string> summary;
  wire::Usize files_changed;
  std::optional<wire::Usize> additions;
  std::optional<wire::Usize> deletions;
  bool is_loading = false;
  bool operator==(const PreviewIndicatorState&) const = default;
};

const wire::RecordInfo<PreviewIndicatorState>& wire_info(wire::Tag<PreviewIndicatorState>);
constexpr bool refuses_repeated_keys(wire::Tag<PreviewIndicatorState>) { return true; }

}  // namespace ravlin::shared_types
