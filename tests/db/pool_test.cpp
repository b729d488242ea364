/*
 * Exercises the connection pool against real database files: set-up, sharing between threads,
 * waiting, clean-up on return, replacement by age and failure to open. Tests that need a working
 * file migrate it first, then build the pool. Where age or retry waits matter, a manual clock is
 * passed by pointer in the options, so it is declared before the pool and outlives it. The sqlite3
 * helper looks at the file from outside the pool, which shows what was really committed.
 */
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/schema.hpp"
#include "db/sqlite_cli.hpp"
#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "utils/clock.hpp"

namespace ravlin::db::pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::sqlite3;

// Values come back as text whatever their type, hence the quoted numbers in the checks. Only the
// first row is read.
std::string pragma(Connection& c, const std::string& name) {
  auto stmt = c.prepare("PRAGMA " + name).value();
  EXPECT_TRUE(stmt.step().value());
  return stmt.text(0);
}

fs::path fresh_database(const ravlin::testing::TempDir& tmp) {
  const fs::path file = tmp / "ravlin.db";
  EXPECT_TRUE(schema::init_schema(file));
  return file;
}

TEST(DbPool, OpensFourConnectionsSetUpForWriteAheadLogging) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  // The schema connection gets none of the pool's set-up.
  EXPECT_EQ(sqlite3(file, "PRAGMA journal_mode;"), "delete\n");

  auto pool = build_pool(file);
  ASSERT_TRUE(pool) << pool.error().full_message();
  EXPECT_EQ(pool->size(), 4u);
  EXPECT_EQ(pool->idle(), 4u);

  // All four are held at once so that each is a different connection; giving one back between
  // rounds could check the same one four times.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->acquire().value());
  for (auto& c : held) {
    EXPECT_EQ(pragma(*c, "busy_timeout"), "2000");
    EXPECT_EQ(pragma(*c, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*c, "synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma(*c, "foreign_keys"), "0");
  }
  held.clear();
  // Write-ahead logging stays recorded in the file.
  EXPECT_EQ(sqlite3(file, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(PragmaCustomizer{}.debug_text(), "PragmaCustomizer");
}

TEST(DbPool, EightThreadsShareFourConnectionsWithoutBusyErrors) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  auto pool = build_pool(file).value();

  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> holding{0};
  std::atomic<int> most_holding{0};
  std::atomic<int> failures{0};
  // Each thread writes only its own slot, so the strings need no lock; they are read after the
  // threads have been joined.
  std::vector<std::string> errors(kThreads);
  {
    // The jthread destructors join at the end of this block, so the checks below see final counts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          auto conn = pool.acquire();
          if (!conn) {
            ++failures;
            errors[t] = conn.error().full_message();
            return;
          }
          const int now = ++holding;
          int seen = most_holding.load();
          // Raises the recorded maximum without a lock. With now at 3 and seen at 2 it tries to
          // store 3; if another thread got in first, seen is reloaded and the loop ends once it is
          // 3 or more.
          while (now > seen && !most_holding.compare_exchange_weak(seen, now)) {
          }
          // Read, then write on what was read: the pattern that a deferred
          // transaction cannot survive under concurrent writers.
          auto work = [&]() -> Result<void> {
            auto tx = TRY(Transaction::begin(**conn));
            auto count = TRY((*conn)->prepare("SELECT count(*) FROM commits"));
            TRY(count.step());
            const auto n = count.int64(0);
            auto insert = TRY(
                (*conn)->prepare("INSERT INTO commits (hash, tree_hash, message, created_at) VALUES (?1, ?2, ?3, ?4)"));
            TRY_VOID(insert.bind_all(fmt::format("h-{}-{}", t, round), "tree", fmt::format("seen {}", n),
                                     std::int64_t{round}));
            TRY_VOID(insert.run());
            return tx.commit();
          };
          if (auto done = work(); !done) {
            ++failures;
            errors[t] = done.error().full_message();
          }
          // Plain reads between the writes.
          auto read = (*conn)->prepare("SELECT max(id) FROM commits").value();
          (void)read.step();
          // Counted down while conn is still held, and counted up only after acquiring, so the
          // counter never exceeds the number of connections really lent out.
          --holding;
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_holding.load(), 4);
  // At least two at once shows that the threads did overlap; without that, the absence of errors
  // would prove little.
  EXPECT_GE(most_holding.load(), 2);
  EXPECT_LE(pool.peak_size(), 4u);
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM commits;"), std::to_string(kThreads * kRounds) + "\n");
}

TEST(DbPool, WaitsForAFreeConnectionThenTimesOut) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  PoolOptions options;
  options.acquire_timeout = 150ms;
  auto pool = DbPool::build(file, options).value();

  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.acquire().value());
  auto fifth = pool.acquire();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "pool timed out while waiting for an open connection");

  // A waiter gets the connection that comes back while it waits.
  options.max_connections = 1;
  // Long enough that only a returned connection, not the time-out, can let the acquire below
  // succeed in a normal run.
  options.acquire_timeout = 60s;
  auto single = DbPool::build(file, options).value();
  std::optional<PooledConnection> taken = single.acquire().value();
  // Read on the main thread, which is the one that will wait. The releaser gives the connection
  // back only once this thread is blocked, so the acquire cannot succeed without waiting.
  const pid_t waiter = ravlin::testing::current_thread_id();
  std::jthread releaser([&] {
    EXPECT_TRUE(ravlin::testing::wait_until_blocked(waiter, ravlin::testing::Blocked::ConditionWait));
    taken.reset();
  });
  EXPECT_TRUE(single.acquire());
  EXPECT_EQ(single.size(), 1u);
}

TEST(DbPool, ConnectionReturnedMidTransactionIsRolledBack) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  auto pool = build_pool(file).value();
  {
    auto conn = pool.acquire().value();
    // BEGIN IMMEDIATE takes the write lock at once. The handle is dropped without COMMIT, so a
    // later writer would be locked out if the transaction stayed open.
    ASSERT_TRUE(conn->execute("BEGIN IMMEDIATE; INSERT INTO evolutions (origin_branch) VALUES ('main');"));
  }
  // The write lock is free again and the row is gone.
  EXPECT_EQ(sqlite3(file, "INSERT INTO evolutions (origin_branch) VALUES ('x'); SELECT origin_branch FROM evolutions;"),
            "x\n");
}

TEST(DbPool, ExpiredConnectionsAreReplacedOnHandOut) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  utils::ManualClock clock;
  PoolOptions options;
  options.clock = &clock;
  auto pool = DbPool::build(file, options).value();

  // A temporary table exists only in the connection that created it, so preparing a query on it
  // succeeds on the same connection and fails on a replacement.
  auto has_marker = [](PooledConnection& c) { return c->prepare("SELECT count(*) FROM temp.marker").has_value(); };
  {
    std::vector<PooledConnection> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(pool.acquire().value());
      ASSERT_TRUE(all.back()->execute("CREATE TEMP TABLE marker (x)"));
    }
  }
  clock.advance(599s);
  {
    auto c = pool.acquire().value();
    EXPECT_TRUE(has_marker(c));  // still the same connection
  }
  // The connection used at 599 s has now been idle for 601 s, the other three for 1200 s. All are
  // past the idle limit.
  clock.advance(601s);  // idle for more than 600 s
  {
    std::vector<PooledConnection> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(pool.acquire().value());
      EXPECT_FALSE(has_marker(all.back()));
    }
    EXPECT_EQ(pragma(*all.front(), "journal_mode"), "wal");  // fresh ones are set up too
  }
  EXPECT_EQ(pool.size(), 4u);
}

TEST(DbPool, ConnectionOlderThanItsLifetimeIsReplacedEvenWhenBusy) {
  ravlin::testing::TempDir tmp;
  const fs::path file = fresh_database(tmp);
  utils::ManualClock clock;
  PoolOptions options;
  options.clock = &clock;
  options.max_connections = 1;
  auto pool = DbPool::build(file, options).value();
  // The handle is a temporary, so the connection is back in the pool when this statement ends.
  // With a maximum of one, each later acquire gets that same connection until it is replaced.
  ASSERT_TRUE(pool.acquire().value()->execute("CREATE TEMP TABLE marker (x)"));
  for (int i = 0; i < 6; ++i) {  // used every 5 minutes, never idle long
    clock.advance(300s);
    auto c = pool.acquire().value();
    // The age is 300 s times i + 1: at i = 4 it is 1500 s and the marker is still there, at i = 5
    // it reaches 1800 s and the connection is new.
    EXPECT_EQ(c->prepare("SELECT 1 FROM temp.marker").has_value(), i < 5) << i;
  }
}

TEST(DbPool, SetUpFailureMakesBuildingFail) {
  ravlin::testing::TempDir tmp;
  // A page of plain letters has no SQLite header, so the failure comes when the connection is set
  // up and the file is read.
  const fs::path file = tmp.write("ravlin.db", std::string(4096, 'x'));
  utils::ManualClock clock;
  PoolOptions options;
  options.acquire_timeout = 200ms;
  options.clock = &clock;
  logging::LogCapture logs;
  const auto start = clock.steady_now();
  auto pool = DbPool::build(file, options);
  ASSERT_FALSE(pool);
  // It kept trying, waiting 10, 20, 40 and 80 ms between its five tries, until
  // the next wait would have passed the time-out.
  std::size_t tries = 0;
  for (const auto& message : logs.messages("ravlin::db::pool")) {
    if (message.starts_with("opening a pooled connection failed: ")) ++tries;
  }
  EXPECT_EQ(tries, 5u);
  // 10 + 20 + 40 + 80 is 150; a further wait of 160 would end at 310, past the 200 allowed. The
  // waits move the manual clock, so the sum is exact.
  EXPECT_EQ(clock.steady_now() - start, 150ms);
  EXPECT_EQ(pool.error().message(), "failed to build SQLite connection pool");
  EXPECT_EQ(pool.error().root_cause(), "file is not a database");
}

}  // namespace
}  // namespace ravlin::db::pool
