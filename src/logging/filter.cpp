#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "utils/text.hpp"

namespace ravlin::logging {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

namespace {
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}
}  // namespace

Filter Filter::at(Level level) {
  Filter f;
  f.directives_.push_back({"", level});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view entry = utils::trim_unicode(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(entry)) {
        // A bare target enables everything for it.
        f.directives_.push_back({std::string(entry), Level::Trace});
      }
      continue;
    }
    const std::string_view target = utils::trim_unicode(entry.substr(0, eq));
    const auto level = parse_level(utils::trim_unicode(entry.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  // A later entry for the same target overrides an earlier one; then order
  // by target length so that the first match is the most specific one.
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; })) {
      unique.push_back(*it);
    }
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

namespace {

// Whether a directive for `directive` covers the target: the same module or
// one inside it ("ravlin::git" covers "ravlin::git::query", not
// "ravlin::github").
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      return level != Level::Off && level >= d.level;
    }
  }
  // No directive names this target and there is no default: errors only.
  return level == Level::Error;
}

Level Filter::most_verbose() const {
  Level best = Level::Off;
  for (const auto& d : directives_) best = std::min(best, d.level);
  if (best > Level::Error) best = Level::Error;
  return best;
}

}  // namespace ravlin::logging
