#pragma once
// Homebrew: the package state found on the machine (`HomebrewState`, also
// the difference between installed and declared packages) and the items the
// user picks to add to the configuration (`HomebrewItem`). The front end
// sends a `HomebrewState` back to `homebrew_apply_diff` / `homebrew.applyDiff`
// and a list of `HomebrewItem` to `homebrew_add_items` / `homebrew.addItems`.
//
// Front-end text refuses a repeated key (refuses_repeated_keys below): command
// arguments are read so, other text with wire::from_input_text.
// Names and versions are taken as they stand; the writer of the Homebrew
// module escapes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct HomebrewState {
  bool is_installed = false;
  std::vector<std::string> casks;
  std::vector<std::string> brews;
  std::vector<std::string> taps;
  std::optional<std::string> write_target;  // configuration file for Homebrew edits, when known
  std::uint64_t last_checked = 0;           // Unix seconds of the collection
  bool operator==(const HomebrewState&) const = default;
};

enum class HomebrewItemType { Tap, Cask, Brew };

struct HomebrewItem {
  std::string name;
  std::optional<std::string> version;
  HomebrewItemType item_type = HomebrewItemType::Brew;
  bool operator==(const HomebrewItem&) const = default;
};

const wire::RecordInfo<HomebrewState>& wire_info(wire::Tag<HomebrewState>);
const wire::EnumInfo<HomebrewItemType>& wire_info(wire::Tag<HomebrewItemType>);
const wire::RecordInfo<HomebrewItem>& wire_info(wire::Tag<HomebrewItem>);
constexpr bool refuses_repeated_keys(wire::Tag<HomebrewState>) { return true; }
constexpr bool refuses_repeated_keys(wire::Tag<HomebrewItem>) { return true; }

}  // namespace ravlin::shared_types
