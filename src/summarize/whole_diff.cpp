/*
 * Matches changes to the model's groups through one lookup table, filled with each listed file's
 * full path and its last component. A first pass emits the matched changes, and a second emits the
 * rest with a fallback summary.
 */
#include "summarize/whole_diff.hpp"

#include <map>
#include <string>

#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize::pipelines::whole_diff {

std::optional<std::string_view> last_path_component(std::string_view path) { return utils::last_name(path); }

std::vector<GroupedChange> partition_changes(std::vector<shared_types::Change> changes,
                                             std::span<const model_calls::ChangesetSummaryItem> items) {
  // The transparent comparison allows lookups by string view without building a string.
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (std::size_t k = 0; k < items.size(); ++k) {
    for (const std::string& file : items[k].files) {
      // Later groups overwrite earlier ones. If group 0 lists a/x.nix and group 1 lists b/x.nix,
      // the key x.nix leads to group 1, while a/x.nix still leads to group 0.
      group_of[file] = k;
      if (const auto name = last_path_component(file); name && utils::is_valid_utf8(*name)) {
        group_of[std::string(*name)] = k;
      }
    }
  }
  const std::string fallback = items.empty() ? std::string("chore: summarize changes") : items.front().summary;

  std::vector<GroupedChange> grouped;
  grouped.reserve(changes.size());
  std::vector<bool> matched(changes.size(), false);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto found = group_of.find(changes[i].filename);
    if (found == group_of.end()) {
      // The bare name is tried only after the full path has failed.
      if (const auto name = last_path_component(changes[i].filename)) found = group_of.find(*name);
    }
    if (found == group_of.end()) continue;
    grouped.push_back(GroupedChange{changes[i], items[found->second].summary});
    matched[i] = true;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!matched[i]) grouped.push_back(GroupedChange{std::move(changes[i]), fallback});
  }
  return grouped;
}

}  // namespace ravlin::summarize::pipelines::whole_diff
