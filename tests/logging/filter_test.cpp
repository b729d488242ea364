/*
 * Checks how Filter::parse reads a comma-separated list of levels and target=level entries, and
 * how enabled then picks the entry that decides for a target.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace ravlin::logging {
namespace {

TEST(Filter, DirectivesPickTheMostSpecificTarget) {
  auto f = Filter::parse("warn,ravlin=info,ravlin::http_client=trace,ravlin::git=debug");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool on;
  } cases[] = {
      {Level::Info, "ravlin", true},
      {Level::Debug, "ravlin", false},
      {Level::Trace, "ravlin::http_client", true},
      {Level::Trace, "ravlin::git", false},
      {Level::Debug, "ravlin::git", true},
      {Level::Debug, "ravlin::git::query", true},
      // A module whose name only starts like another's is not inside it.
      {Level::Debug, "ravlin::github", false},
      {Level::Info, "ravlin::github", true},
      {Level::Info, "ravlinx", false},
      {Level::Warn, "ravlinx", true},
      {Level::Info, "hyper", false},
      {Level::Warn, "hyper", true},
  };
  // For example, ravlin::git::query falls under ravlin::git=debug, ravlin::github only under
  // ravlin=info, and ravlinx under the bare warn.
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target;
}

TEST(Filter, BadEntriesAreSkipped) {
  auto f = Filter::parse("ravlin=loud, debug ,=info,???");
  ASSERT_TRUE(f);
  // Only " debug " is usable; its blanks are ignored and it holds for every target.
  EXPECT_TRUE(f->enabled(Level::Debug, "anything"));
  EXPECT_FALSE(f->enabled(Level::Trace, "anything"));
  // With no usable entry there is no filter at all, which differs from "off", a valid filter that
  // lets nothing through.
  EXPECT_FALSE(Filter::parse("nonsense=loud,").has_value());
  EXPECT_FALSE(Filter::parse("").has_value());
}

TEST(Filter, LaterEntryForSameTargetWinsAndOffSilences) {
  auto f = Filter::parse("ravlin=debug,ravlin=error");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled(Level::Warn, "ravlin"));
  auto off = Filter::parse("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(Level::Error, "ravlin"));
}

}  // namespace
}  // namespace ravlin::logging
