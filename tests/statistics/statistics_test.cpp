/*
 * Checks how evolution runs are counted, stored in settings.json and turned into rates. Tests
 * record successes or failures, then compare the computed statistics with the raw JSON on disk. A
 * manual clock makes the timestamps exact, and each test starts with an empty data folder.
 */
#include "statistics/statistics.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"

namespace ravlin::statistics {
namespace {

using namespace std::chrono;

// The application holds a pointer to the clock and uses the folder and environment, so it is
// declared after them and destroyed first.
struct StatisticsTest : ::testing::Test {
  utils::ManualClock clock{sys_days{2025y / March / 4} + 10h + 250ms};
  testing::TempDir tmp;
  testing::ScopedEnv env;
  platform::AppHandle app = platform::AppHandle::create(
      {.folders = platform::UserFolders::under(tmp.path()), .clock = &clock});
  StatisticsTest() { env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string()); }
  // Reads the file directly, so a fault in the statistics reader cannot hide one in the writer.
  wire::Value stored() const {
    return wire::Value::parse(testing::read_file(tmp / "appdata" / "settings.json"))["usageStatistics"];
  }
};

TEST_F(StatisticsTest, NothingRecordedYet) {
  auto stats = get_usage_statistics(app).value();
  EXPECT_EQ(stats.total_evolutions, 0u);
  // With zero evolutions there is nothing to divide by, so both averages are none and not 0.
  EXPECT_EQ(stats.success_rate, std::nullopt);
  EXPECT_EQ(stats.avg_iterations, std::nullopt);
  EXPECT_EQ(stats.last_computed_at, "2025-03-04T10:00:00.250+00:00");
  EXPECT_EQ(stats.extra,
            wire::Value::parse(
                R"({"successful_evolutions":0,"failed_evolutions":0,"total_iterations":0,"last_updated_at":null})"));
}

TEST_F(StatisticsTest, SuccessesAndFailuresBothCountTheirIterations) {
  ASSERT_TRUE(record_evolution_success(app, 7));
  EXPECT_EQ(stored(), wire::Value::parse(R"({"totalEvolutions":1,"successfulEvolutions":1,"failedEvolutions":0,)"
                                         R"("totalIterations":7,"lastUpdatedAt":"2025-03-04T10:00:00.250+00:00"})"));
  auto stats = get_usage_statistics(app).value();
  EXPECT_EQ(stats.success_rate, 100.0);
  EXPECT_EQ(stats.avg_iterations, 7.0);

  // A second application with its own store starts from zero: 1 success in 2 runs gives 50.0, and
  // (4 + 6) / 2 gives 5.0.
  testing::StateFixture fx;
  ASSERT_TRUE(record_evolution_success(fx.app, 4));
  ASSERT_TRUE(record_evolution_failure(fx.app, 6));
  stats = get_usage_statistics(fx.app).value();
  EXPECT_EQ(stats.total_evolutions, 2u);
  EXPECT_EQ(stats.success_rate, 50.0);
  EXPECT_EQ(stats.avg_iterations, 5.0);
  EXPECT_EQ((*stats.extra)["failed_evolutions"], 1);
  EXPECT_EQ((*stats.extra)["total_iterations"], 10);
  EXPECT_TRUE((*stats.extra)["last_updated_at"].is_string());
}

TEST_F(StatisticsTest, AnUnreadableValueCountsAsZerosAndIsReplaced) {
  ASSERT_TRUE(storage::legacy_kv::set_json_value(
      app, "usageStatistics",
      wire::Value::parse(R"({"totalEvolutions":5,"successfulEvolutions":5,"totalIterations":9})")));
  // The stored record lacks failedEvolutions, so it is rejected whole and its 5 evolutions are not
  // used.
  EXPECT_EQ(get_usage_statistics(app).value().total_evolutions, 0u);
  ASSERT_TRUE(record_evolution_failure(app, 2));
  // Counting restarts from zeros, giving 1 and not 6.
  EXPECT_EQ(stored()["totalEvolutions"], 1);
  EXPECT_EQ(stored()["failedEvolutions"], 1);
  EXPECT_EQ(stored()["successfulEvolutions"], 0);
}

TEST_F(StatisticsTest, CountersStopAtTheLargestValueAndConcurrentRunsAreAllCounted) {
  ASSERT_TRUE(storage::legacy_kv::set_json_value(
      app, "usageStatistics",
      wire::Value::parse(
          R"({"totalEvolutions":1,"successfulEvolutions":1,"failedEvolutions":0,"totalIterations":4294967290})")));
  ASSERT_TRUE(record_evolution_success(app, 100));
  // 4294967290 + 100 exceeds the 32-bit maximum, so the sum stops there instead of wrapping to 94.
  EXPECT_EQ(stored()["totalIterations"], 4294967295u);

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) (void)record_evolution_failure(app, 0);
    });
  }
  // Destroying the jthreads joins them, so all writes are finished before the file is read.
  threads.clear();
  // 2 earlier runs plus 4 threads times 5 make 22; a lost concurrent update would give less.
  EXPECT_EQ(stored()["totalEvolutions"], 22);
}

}  // namespace
}  // namespace ravlin::statistics
