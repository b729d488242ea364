#pragma once
// The macOS defaults scan: the defaults that differ from their factory
// values, the scan's result and the prompt it suggests. The front end sends
// the chosen `SystemDefault` records back (argument `defaults` of
// `apply_system_defaults`, input of `scanner.applyDefaults`) as a list.
//
// Front-end text refuses a repeated key (refuses_repeated_keys below): command
// arguments are read so, other text with wire::from_input_text.
// The texts are taken as they stand; whoever writes them into Nix escapes
// them and checks `nixKey` against the defaults catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct SystemDefault {
  std::string nix_key;  // nix-darwin option path
  std::string label;
  std::string category;
  std::string current_value;
  std::string default_value;
  bool operator==(const SystemDefault&) const = default;
};

struct SystemDefaultsScan {
  std::vector<SystemDefault> defaults;
  std::uint64_t total_scanned = 0;
  bool operator==(const SystemDefaultsScan&) const = default;
};

// Answered as null where no suggestion applies.
struct RecommendedPrompt {
  std::string id;
  std::string prompt_text;
  bool operator==(const RecommendedPrompt&) const = default;
};

const wire::RecordInfo<SystemDefault>& wire_info(wire::Tag<SystemDefault>);
constexpr bool refuses_repeated_keys(wire::Tag<SystemDefault>) { return true; }
const wire::RecordInfo<SystemDefaultsScan>& wire_info(wire::Tag<SystemDefaultsScan>);
const wire::RecordInfo<RecommendedPrompt>& wire_info(wire::Tag<RecommendedPrompt>);

}  // namespace ravlin::shared_types
