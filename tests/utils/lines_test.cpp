/*
 * Checks how text is cut into lines under three rules for carriage returns. One table drives
 * split_lines through all three, and the other tests cover the walk that lines() offers and the
 * tail that last_lines returns.
 */
#include "utils/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/text.hpp"

namespace ravlin::utils {
namespace {

using Split = std::vector<std::string_view>;

// A text with the lines expected under each rule. A line feed ends a line and opens no new one, so
// "a\n" is one line. For "a\r\nb\r", BeforeLineFeed gives "a" and "b\r", AtEveryLineEnd gives "a"
// and "b", and Kept gives "a\r" and "b\r".
struct Case {
  std::string_view text;
  Split before_line_feed;
  Split at_every_line_end;
  Split kept;
};

// What each rule makes of the texts where line rules part ways.
const Case kCases[] = {
    {"", {}, {}, {}},
    {"a", {"a"}, {"a"}, {"a"}},
    {"a\n", {"a"}, {"a"}, {"a"}},
    {"a\nb", {"a", "b"}, {"a", "b"}, {"a", "b"}},
    {"\n", {""}, {""}, {""}},
    {"\n\n", {"", ""}, {"", ""}, {"", ""}},
    {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}, {"a\r", "b\r"}},
    {"a\r\nb\r", {"a", "b\r"}, {"a", "b"}, {"a\r", "b\r"}},
    {"a\r", {"a\r"}, {"a"}, {"a\r"}},
    {"\r", {"\r"}, {""}, {"\r"}},
    {"\r\n", {""}, {""}, {"\r"}},
    {"a\rb", {"a\rb"}, {"a\rb"}, {"a\rb"}},
    {"a\r\r\n", {"a\r"}, {"a\r"}, {"a\r\r"}},
    {"a\n\r", {"a", "\r"}, {"a", ""}, {"a", "\r"}},
    {"a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
};

TEST(Lines, EachRuleSplitsTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(debug_quoted(c.text));
    EXPECT_EQ(split_lines(c.text, CarriageReturn::BeforeLineFeed), c.before_line_feed);
    EXPECT_EQ(split_lines(c.text, CarriageReturn::AtEveryLineEnd), c.at_every_line_end);
    EXPECT_EQ(split_lines(c.text, CarriageReturn::Kept), c.kept);
  }
}

TEST(Lines, LinesViewTheTextAndAWalkMayStopEarly) {
  const std::string text = "one\r\ntwo\nthree";
  std::vector<std::size_t> starts;
  for (const std::string_view line : lines(text, CarriageReturn::BeforeLineFeed)) {
    starts.push_back(static_cast<std::size_t>(line.data() - text.data()));
    if (line == "two") break;
  }
  // Offsets into text itself show that the lines are views: "two" starts at 5, after "one" and
  // "\r\n".
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 5}));
}

TEST(Lines, LastLinesKeepsTheTailUnderTheRule) {
  EXPECT_EQ(last_lines("a\nb\r\nc\r", 2, CarriageReturn::BeforeLineFeed), "b\nc\r");
  EXPECT_EQ(last_lines("a\nb\r\nc\r", 2, CarriageReturn::AtEveryLineEnd), "b\nc");
  // Asking for more lines than there are gives them all, "a" and "", joined by a line feed with
  // none at the end.
  EXPECT_EQ(last_lines("a\n\n", 5, CarriageReturn::BeforeLineFeed), "a\n");
  EXPECT_EQ(last_lines("", 5, CarriageReturn::BeforeLineFeed), "");
}

}  // namespace
}  // namespace ravlin::utils
