/*
 * Checks three text helpers by exact output: one shortens a long error to its two ends, one
 * escapes markup characters, and one turns seconds into a short duration.
 */
#include "evolve/agent_utils.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace ravlin::evolve::agent_utils {
namespace {

TEST(TruncateError, KeepsBothEndsAndCountsWhatWasCut) {
  std::string text(3000, 'h');
  text += std::string(4000, 'm');
  text += std::string(3000, 't');
  // The limit covers the kept text, half for each end: 6000 gives 3000 + 3000, and the marker
  // comes on top of that.
  EXPECT_EQ(truncate_error(text, 6000),
            std::string(3000, 'h') + "\n\n... [truncated 4000 bytes] ...\n\n" + std::string(3000, 't'));

  const std::string exact(6000, 'x');
  EXPECT_EQ(truncate_error(exact, 6000), exact);
  EXPECT_EQ(truncate_error("", 0), "");
}

TEST(TruncateError, CutsOnCharacterBoundaries) {
  // "é" is two bytes: with limit 5 the head may take 2 bytes ("aé" would be 3),
  // and the tail starts early rather than inside a character.
  const std::string text = "aéééééz";  // 1 + 10 + 1 bytes
  const std::string out = truncate_error(text, 5);
  EXPECT_TRUE(out.starts_with("a\n\n... [truncated 7 bytes] ...\n\n")) << out;
  EXPECT_TRUE(out.ends_with("éz")) << out;
  EXPECT_TRUE(utils::is_valid_utf8(out));
}

TEST(EscapeUserQuery, EscapesAmpersandFirst) {
  EXPECT_EQ(escape_user_query("a<b & c>d"), "a&lt;b &amp; c&gt;d");
  // Text that already looks escaped is escaped again. Replacing & last would also damage the &lt;
  // just made from <.
  EXPECT_EQ(escape_user_query("</user_query>&lt;"), "&lt;/user_query&gt;&amp;lt;");
  EXPECT_EQ(escape_user_query("plain"), "plain");
}

TEST(FormatDuration, SecondsMinutesHours) {
  // Smaller units stay even at zero, as in 1h 0m 0s, and negative input counts as 0.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3661, "1h 1m 1s"}, {-5, "0s"}, {0, "0s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration_secs(seconds), text) << seconds;
}

}  // namespace
}  // namespace ravlin::evolve::agent_utils
