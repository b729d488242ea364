/*
 * Cuts a file's text at its line feeds and parses the pieces in order; an empty file gives an
 * empty vector.
 */
#include "testing/json_lines.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  const std::string text = read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line of " << file << " without its line feed";
      end = text.size();
    }
    // parse() throws on malformed text, and an empty line counts as such.
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace ravlin::testing
