/*
 * Has Nix reduce each entry of a launchd option set to a label and an argument list, then turns
 * the decoded entries into tagged items. The expression's output keys and the field names in
 * wire_info describe the same record, so they must change together. An evaluation error ends the
 * query before any item is built.
 */
#include "system/nix/launchd.hpp"

#include <map>

#include "system/nix/evaluations.hpp"

namespace ravlin::system::nix {

using wire::field;

const wire::RecordInfo<NixLaunchdEvalItem>& wire_info(wire::Tag<NixLaunchdEvalItem>) {
  using E = NixLaunchdEvalItem;
  // Built on the first call and static, so the returned reference stays valid.
  static const auto info = wire::record<E>("NixLaunchdEvalItem", "One launchd entry as the evaluation prints it.",
                                           {
                                               field<&E::label>("label"),
                                               field<&E::program_arguments>("programArguments").or_default(),
                                           });
  return info;
}

const std::string_view kLaunchdItemsExpression = R"nix(builtins.mapAttrs (name: value:
              let cfg = value.config or {};
              in {
                label = cfg.Label or name;
                programArguments =
                  if cfg ? ProgramArguments then cfg.ProgramArguments
                  else if cfg ? Program then [ cfg.Program ]
                  else [];
              }))nix";

Result<std::vector<NixLaunchdItem>> eval_nix_launchd_items(std::string_view config_dir, std::string_view host,
                                                           std::string_view option_path,
                                                           shared_types::LaunchdItemType scope) {
  // std::map orders the attribute names byte by byte.
  auto entries = TRY((evaluate_applied<std::map<std::string, NixLaunchdEvalItem>>(
      host, config_dir, std::string(".config.") + std::string(option_path), kLaunchdItemsExpression, option_path)));
  std::vector<NixLaunchdItem> items;
  items.reserve(entries.size());
  // The attribute name is not needed here: the expression already used it as the label where
  // `Label` was missing. The strings are moved out, which leaves the map's entries hollow.
  for (auto& [name, entry] : entries)
    items.push_back(NixLaunchdItem{std::move(entry.label), std::move(entry.program_arguments), scope});
  return items;
}

}  // namespace ravlin::system::nix
