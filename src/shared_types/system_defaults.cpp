/*
 * Gives the records of the macOS defaults scan their keys and descriptions for the wire. The tag
 * type picks the overload, which builds its table on the first call, keeps it in a function-local
 * static and returns a reference that later calls share. SystemDefaultsScan holds a list of
 * SystemDefault, so a key changed there shows in the scan's result too.
 */
#include "shared_types/system_defaults.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<SystemDefault>& wire_info(wire::Tag<SystemDefault>) {
  using D = SystemDefault;
  // All the members are strings, so the compiler cannot notice a key bound to the wrong one; check
  // each pair by eye.
  static const auto info = wire::record<D>(
      "SystemDefault", "A single macOS system default that differs from the factory value.",
      {
          field<&D::nix_key>("nixKey", "nix-darwin option path for this macOS default."),
          field<&D::label>("label", "Human-readable setting label."),
          field<&D::category>("category", "UI grouping category."),
          field<&D::current_value>("currentValue", "Current value read from macOS defaults."),
          field<&D::default_value>("defaultValue", "Factory/default value used for comparison."),
      });
  return info;
}

const wire::RecordInfo<SystemDefaultsScan>& wire_info(wire::Tag<SystemDefaultsScan>) {
  using S = SystemDefaultsScan;
  // `totalScanned` counts the keys looked at, not the entries listed: 40 keys scanned with 3 that
  // differ gives 40 beside a list of three.
  static const auto info = wire::record<S>(
      "SystemDefaultsScan", "Result of a full system defaults scan.",
      {
          field<&S::defaults>("defaults", "Defaults that differ from known factory values."),
          field<&S::total_scanned>("totalScanned", "Number of defaults keys scanned."),
      });
  return info;
}

const wire::RecordInfo<RecommendedPrompt>& wire_info(wire::Tag<RecommendedPrompt>) {
  using P = RecommendedPrompt;
  static const auto info = wire::record<P>(
      "RecommendedPrompt", "A recommended prompt based on the user's current macOS settings.",
      {
          field<&P::id>("id", "Stable prompt identifier."),
          field<&P::prompt_text>("promptText", "Prompt text suggested to the user."),
      });
  return info;
}

}  // namespace ravlin::shared_types
