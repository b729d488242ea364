#pragma once
// The launchd jobs that a host's configuration declares, read from one of
// the option sets "launchd.user.agents", "launchd.agents" or
// "launchd.daemons" by `nix eval`.

#include <string>
#include <string_view>
#include <vector>

#include "shared_types/launchd.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::system::nix {

// One entry of the evaluation's output (keyed by attribute name).
struct NixLaunchdEvalItem {
  std::string label;
  std::vector<std::string> program_arguments;  // empty when missing
  bool operator==(const NixLaunchdEvalItem&) const = default;
};

// A declared job and the option set it came from.
struct NixLaunchdItem {
  std::string label;
  std::vector<std::string> program_arguments;
  shared_types::LaunchdItemType scope = shared_types::LaunchdItemType::LaunchAgent;
  bool operator==(const NixLaunchdItem&) const = default;
};

const wire::RecordInfo<NixLaunchdEvalItem>& wire_info(wire::Tag<NixLaunchdEvalItem>);

// Turns every entry of an option set into its label (`config.Label`, else
// the attribute name) and program arguments (`config.ProgramArguments`, else
// `[ config.Program ]`, else none). Passed to --apply byte for byte.
extern const std::string_view kLaunchdItemsExpression;

// The entries of the host's option set at `option_path` (such as
// "launchd.daemons"), in attribute-name order, tagged with `scope`. Errors
// as evaluate_applied gives them, naming the option path.
Result<std::vector<NixLaunchdItem>> eval_nix_launchd_items(std::string_view config_dir, std::string_view host,
                                                           std::string_view option_path,
                                                           shared_types::LaunchdItemType scope);

}  // namespace ravlin::system::nix
