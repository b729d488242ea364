#pragma once
// Log-level filter directives: a comma-separated list of entries, each either
// a level ("debug") setting the default, or a target, "=" and a level
// ("ravlin::http_client=trace"). The most specific matching target wins;
// entries that do not parse are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace ravlin::logging {

std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // The filter that lets through everything at `level` and above.
  static Filter at(Level level);
  // Parses directives; nothing when no entry parses.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows (for a quick early check).
  Level most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace ravlin::logging
