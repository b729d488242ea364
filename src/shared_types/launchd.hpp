#pragma once
// One launchd job found by the launchd scanner. The front end sends the
// picked jobs back to be adopted into the configuration (argument `items` of
// `apply_launchd_items`, member `items` of the input of `launchd.applyItems`),
// read as a list: the first item that fails ends the read of the whole list.
//
// Front-end text refuses a repeated key (refuses_repeated_keys below): command
// arguments are read so, other text with wire::from_input_text.
// Labels, arguments and variables are taken as they stand; the writer of the
// services module escapes them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

enum class LaunchdItemType { LaunchAgent, LaunchDaemon, LaunchdUserAgent };

struct LaunchdItem {
  std::string label;
  LaunchdItemType scope = LaunchdItemType::LaunchAgent;
  std::string name;  // suggested Nix attribute name
  std::vector<std::string> program_arguments;
  bool run_at_load = false;
  bool keep_alive = false;
  std::map<std::string, std::string> environment_variables;
  std::optional<std::string> standard_out_path;
  std::optional<std::string> standard_error_path;
  std::optional<std::string> working_directory;
  bool operator==(const LaunchdItem&) const = default;
};

const wire::EnumInfo<LaunchdItemType>& wire_info(wire::Tag<LaunchdItemType>);
const wire::RecordInfo<LaunchdItem>& wire_info(wire::Tag<LaunchdItem>);
constexpr bool refuses_repeated_keys(wire::Tag<LaunchdItem>) { return true; }

}  // namespace ravlin::shared_types
