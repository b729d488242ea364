#include "summarize/whole_diff.hpp"

#include <map>
#include <string>

#include "utils/text.hpp"

namespace ravlin::summarize::pipelines::whole_diff {

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // "." counts only as the first component, where it is not a name.
    if (part.empty() || (part == "." && !first)) continue;
    last = part;
    first = false;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

std::vector<GroupedChange> partition_changes(std::vector<shared_types::Change> changes,
                                             std::span<const model_calls::ChangesetSummaryItem> items) {
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (std::size_t k = 0; k < items.size(); ++k) {
    for (const std::string& file : items[k].files) {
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
