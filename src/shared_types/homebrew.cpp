/*
 * Defines the keys and texts for the Homebrew state and for the items picked to be added. Both
 * records also come back from the front end, so a changed key or text affects what is read as well
 * as what is written.
 */
#include "shared_types/homebrew.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<HomebrewState>& wire_info(wire::Tag<HomebrewState>) {
  using S = HomebrewState;
  static const auto info = wire::record<S>(
      "HomebrewState", "Current Homebrew package state detected on the machine.",
      {
          field<&S::is_installed>("isInstalled", "Whether Homebrew is installed and discoverable."),
          field<&S::casks>("casks", "Installed cask names."),
          field<&S::brews>("brews", "Installed formula names."),
          field<&S::taps>("taps", "Configured Homebrew tap names."),
          field<&S::write_target>("writeTarget", "Config file path to write Homebrew edits into, when known."),
          field<&S::last_checked>("lastChecked", "Unix timestamp when this state was last collected."),
      });
  return info;
}

const wire::EnumInfo<HomebrewItemType>& wire_info(wire::Tag<HomebrewItemType>) {
  using T = HomebrewItemType;
  // Each enumerator needs its pair here, as the text is what stands for it outside C++: `T::Cask`
  // travels as "cask". The texts are lower case, unlike the enumerator names.
  static const auto info = wire::enumeration<T>("HomebrewItemType", "",
                                                {{T::Tap, "tap"}, {T::Cask, "cask"}, {T::Brew, "brew"}});
  return info;
}

const wire::RecordInfo<HomebrewItem>& wire_info(wire::Tag<HomebrewItem>) {
  using I = HomebrewItem;
  // The type travels under `itemType`, and `version` may be empty for an item without a version.
  static const auto info = wire::record<I>("HomebrewItem", "",
                                           {
                                               field<&I::name>("name"),
                                               field<&I::version>("version"),
                                               field<&I::item_type>("itemType"),
                                           });
  return info;
}

}  // namespace ravlin::shared_types
