#include "utils/json_string.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ravlin::utils {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// The escaper writes what a JSON library writes for the same valid text, and
// the library reads it back unchanged.
TEST(JsonString, AgreesWithAJsonLibraryOnEveryAsciiByteAndOnUnicode) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string("a") + static_cast<char>(c) + "z");
  texts.insert(texts.end(), {"", "caf\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80", "\"quoted\" \\ back\\slash",
                             "line\nbreak\r\n\ttab\x7F", std::string("nul\0byte", 8)});
  for (const auto& t : texts) {
    SCOPED_TRACE(nlohmann::json(t).dump());
    const std::string mine = escaped(t);
    EXPECT_EQ(mine, nlohmann::json(t).dump());
    EXPECT_EQ(nlohmann::json::parse(mine).get<std::string>(), t);
  }
}

TEST(JsonString, AppendsAndLeavesOtherBytesAlone) {
  std::string out = "[";
  append_json_string(out, "\x1b[1m");
  append_json_string(out, "\xFF\xFE");
  EXPECT_EQ(out, "[\"\\u001b[1m\"\"\xFF\xFE\"");
}

}  // namespace
}  // namespace ravlin::utils
