#pragma once
// Splitting a text into lines: at "\n", a carriage return before the break
// belonging to the break; a final line break ends the last line (it starts
// no empty one).

#include <string_view>
#include <vector>

namespace ravlin::utils {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace ravlin::utils
