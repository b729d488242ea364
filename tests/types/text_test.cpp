/*
 * Checks the text helpers that shorten paths, pick a first sentence or an error line, and cut
 * build output to its tail, mostly through tables of input and expected result.
 */
#include "types/text.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace ravlin::types {
namespace {

TEST(TypesText, ShortenPath) {
  EXPECT_EQ(shorten_path("modules/darwin/apps.nix"), "apps.nix");
  EXPECT_EQ(shorten_path("flake.nix"), "flake.nix");
  // The result is what follows the last slash, so a trailing slash leaves nothing.
  EXPECT_EQ(shorten_path("modules/"), "");
}

TEST(TypesText, FirstSentence) {
  // A sentence ends at a mark followed by white space or the end of the text, so the dot in "1.2"
  // does not count and "?!" stays together. A line break also ends it, and outer white space is
  // trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Install ripgrep. Then rebuild.", "Install ripgrep."},
      {"Version 1.2 is out", "Version 1.2 is out"},
      {"Version 1.2 is out. Done", "Version 1.2 is out."},
      {"Really?! yes", "Really?!"},
      {"Wait?\u00a0then go", "Wait?"},  // a no-break space is white space
      {"  first line  \nsecond line.", "first line"},
      {"Ends here.", "Ends here."},
      {"  \t ", ""},
      {"e.g.you", "e.g.you"},
      {"Käse ist gut! Ja.", "Käse ist gut!"},
  };
  for (const auto& [text, sentence] : cases) EXPECT_EQ(first_sentence(text), sentence) << text;
}

TEST(TypesText, FirstErrorLine) {
  // A line with "error:" in any case wins over an earlier line that merely mentions an error.
  // Failing both, the first line that is not blank is taken, trimmed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"building\n  error: attribute missing  \nerror: second\n", "error: attribute missing"},
      {"an Error happened\nERROR: real one\n", "ERROR: real one"},
      {"foo\nsome error here\nbar", "some error here"},
      {"\n  first line \nsecond", "first line"},
      {"\n \r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(first_error_line(output), line) << output;
}

TEST(TypesText, BuildOutputTail) {
  EXPECT_EQ(build_output_tail("short error: x\n", 100), "short error: x\n");

  const std::string noise(50, 'n');
  // The expected tail is 16 + 6 + 50 = 72 bytes, well over the limit of 20: the limit does not cut
  // into an error's own text.
  const std::string with_errors = noise + "\nerror: first\n" + noise + "\nError: last one\nafter\n" + noise;
  EXPECT_EQ(build_output_tail(with_errors, 20), "Error: last one\nafter\n" + noise)
      << "from the last error line, however long";

  // No error line: the last bytes, starting on a character boundary.
  const std::string plain = std::string(30, 'p') + "ééééé";  // 30 + 10 bytes
  // Five bytes from the end of 40 is byte 35, the second half of an é, so the start moves back to
  // byte 34 and six bytes come out.
  EXPECT_EQ(build_output_tail(plain, 5), "ééé");
  // Byte 36 already starts a character, so exactly four bytes are kept.
  EXPECT_EQ(build_output_tail(plain, 4), "éé");
  EXPECT_TRUE(utils::is_valid_utf8(build_output_tail(plain, 7)));
}

}  // namespace
}  // namespace ravlin::types
