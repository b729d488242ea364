/*
 * Lends out a bounded set of SQLite connections. Building fills the idle queue; acquire takes a
 * slot from it, replaces one that is stale or broken, and waits when none is free; dropping the
 * PooledConnection returns the slot and wakes a waiter. Once the pool is built, its mutex guards
 * the queue and the counts, while opening, probing and rolling back run outside it so that slow
 * SQLite calls do not block other callers.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "logging/log.hpp"

namespace ravlin::db::pool {

namespace fs = std::filesystem;
using Slot = PooledConnection::Slot;

Result<void> PragmaCustomizer::apply(Connection& connection) const {
  for (const auto& statement : statements) TRY_VOID(connection.execute(statement));
  return {};
}

namespace detail {

struct PoolShared {
  fs::path path;
  PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Slot>> idle;  // most recently returned at the back
  std::size_t open = 0;                    // idle plus handed out
  std::size_t peak = 0;

  std::chrono::steady_clock::time_point now() const { return options.clock->steady_now(); }

  Result<std::unique_ptr<Slot>> open_slot() const {
    auto connection = TRY(Connection::open(path));
    TRY_VOID(options.customizer.apply(connection));
    // One reading serves both times, so a new slot starts with age and idle time at zero.
    const auto t = now();
    return std::make_unique<Slot>(Slot{std::make_unique<Connection>(std::move(connection)), t, t});
  }

  // Reaching a limit counts as expired: with the defaults, a slot idle for exactly 600 seconds is
  // replaced even if it was opened far less than 1800 seconds ago.
  bool expired(const Slot& slot) const {
    const auto t = now();
    return t - slot.opened >= options.max_lifetime || t - slot.idle_since >= options.idle_timeout;
  }

  // An open transaction here means the rollback on return did not succeed, so the slot is refused.
  // The probe only has to step without an error; its row is not read.
  static bool healthy(Slot& slot) {
    if (!slot.connection || !*slot.connection || !slot.connection->autocommit()) return false;
    auto probe = slot.connection->prepare("SELECT 1");
    return probe && probe->step().has_value();
  }

  // The rollback comes before queueing, or the next borrower would inherit the open transaction
  // and its locks.
  void give_back(std::unique_ptr<Slot> slot) {
    // Nothing is left to undo when the rollback itself fails.
    if (!slot->connection->autocommit()) (void)slot->connection->execute("ROLLBACK");
    slot->idle_since = now();
    {
      std::lock_guard lock(mu);
      idle.push_back(std::move(slot));
    }
    cv.notify_one();
  }

  // Gives up a counted place whose connection could not be opened. A waiter is woken because it
  // may now open one itself.
  void forget_one() {
    {
      std::lock_guard lock(mu);
      --open;
    }
    cv.notify_one();
  }
};

}  // namespace detail

PooledConnection::~PooledConnection() {
  // A moved-from object holds neither pointer and returns nothing. The shared pointer keeps the
  // pool state alive even when the last DbPool is gone first.
  if (pool_ && slot_) pool_->give_back(std::move(slot_));
}

namespace {

Error timed_out() { return Error("pool timed out while waiting for an open connection"); }

}  // namespace

Result<DbPool> DbPool::build(const fs::path& path, PoolOptions options) {
  auto shared = std::make_shared<detail::PoolShared>();
  shared->path = path;
  shared->options = std::move(options);
  const utils::Clock& clock = *shared->options.clock;
  const auto deadline = clock.steady_now() + shared->options.acquire_timeout;

  std::optional<Error> last_error;
  auto backoff = std::chrono::milliseconds(10);
  while (shared->idle.size() < shared->options.max_connections) {
    auto slot = shared->open_slot();
    if (slot) {
      shared->idle.push_back(std::move(*slot));
      continue;
    }
    last_error = std::move(slot.error());
    logging::debug("ravlin::db::pool", "opening a pooled connection failed: {}", *last_error);
    // Waits grow 10, 20, 40 and so on up to 320, then stay at 500 ms. A wait that would reach the
    // deadline is not begun.
    if (clock.steady_now() + backoff >= deadline) break;
    clock.sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
  }
  if (shared->idle.size() < shared->options.max_connections) {
    Error cause = last_error ? std::move(*last_error) : timed_out();
    return fail(std::move(cause).add_context("failed to build SQLite connection pool"));
  }
  shared->open = shared->peak = shared->idle.size();
  return DbPool(std::move(shared));
}

Result<PooledConnection> DbPool::acquire() const {
  auto& s = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + s.options.acquire_timeout;
  std::optional<Error> last_error;
  std::unique_lock lock(s.mu);
  while (true) {
    if (!s.idle.empty()) {
      // Taking the latest return keeps a few connections busy and lets the others age at the
      // front.
      auto slot = std::move(s.idle.back());
      s.idle.pop_back();
      lock.unlock();
      if (!s.expired(*slot) && detail::PoolShared::healthy(*slot)) return PooledConnection(shared_, std::move(slot));
      // Replace it in its place: the count of open connections stays.
      slot.reset();
      auto fresh = s.open_slot();
      if (fresh) return PooledConnection(shared_, std::move(*fresh));
      // Kept so that a later time-out reports this cause instead of the general message.
      last_error = std::move(fresh.error());
      s.forget_one();
      lock.lock();
      continue;
    }
    if (s.open < s.options.max_connections) {
      // The place is counted before unlocking: with 3 of 4 open, two callers cannot both open the
      // fourth.
      ++s.open;
      s.peak = std::max(s.peak, s.open);
      lock.unlock();
      auto fresh = s.open_slot();
      if (fresh) return PooledConnection(shared_, std::move(*fresh));
      last_error = std::move(fresh.error());
      s.forget_one();
      lock.lock();
      // Do not spin on a connection that keeps failing to open.
      if (s.cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return fail(last_error ? std::move(*last_error) : timed_out());
      }
      continue;
    }
    // A time-out that coincides with a return does not fail: the loop goes round and takes the
    // idle slot.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty()) {
      return fail(last_error ? std::move(*last_error) : timed_out());
    }
  }
}

const fs::path& DbPool::path() const { return shared_->path; }

std::size_t DbPool::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::size_t DbPool::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

std::size_t DbPool::peak_size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peak;
}

Result<DbPool> build_pool(const fs::path& path) { return DbPool::build(path); }

}  // namespace ravlin::db::pool
