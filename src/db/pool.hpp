#pragma once
// The shared pool of connections to the history database. Every connection
// is set up by the PragmaCustomizer (busy time-out, write-ahead logging,
// synchronous NORMAL) before its first use. The pool opens all of its
// connections when it is built; a caller that finds them all in use waits
// for one up to the acquire time-out. Copies of a DbPool share one pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::db::pool {

// Set-up of every new pooled connection: the statements run in order; when
// one fails the connection is not used and the error is the connection's.
struct PragmaCustomizer {
  std::vector<std::string> statements = {
      "PRAGMA busy_timeout = 2000;",
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
  };

  Result<void> apply(Connection& connection) const;
  std::string_view debug_text() const { return "PragmaCustomizer"; }
};

struct PoolOptions {
  std::size_t max_connections = 4;
  // Waiting for a free connection, and for the initial opening.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::seconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::seconds idle_timeout = std::chrono::seconds(600);
  PragmaCustomizer customizer;
  // Ages and idle times, and the retries of the initial opening, are
  // measured on this clock's steady time.
  const utils::Clock* clock = &utils::real_clock();
};

namespace detail {
struct PoolShared;
}

class DbPool;

// A connection taken from the pool; it goes back when this is dropped. A
// connection handed back inside an unfinished transaction is rolled back.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *slot_->connection; }
  Connection* operator->() { return slot_->connection.get(); }
  Connection& get() { return *slot_->connection; }

  struct Slot {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point idle_since;
  };

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<Slot> slot)
      : pool_(std::move(pool)), slot_(std::move(slot)) {}
  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<Slot> slot_;
};

class DbPool {
 public:
  // Opens options.max_connections connections to the file and waits until
  // they are open, retrying failures until the acquire time-out. Failure:
  // "failed to build SQLite connection pool" with the cause.
  static Result<DbPool> build(const std::filesystem::path& path, PoolOptions options = {});

  // A free connection, waiting up to the acquire time-out. A connection that
  // outlived its lifetime or idle time-out, or fails its health check, is
  // replaced by a fresh one first.
  Result<PooledConnection> acquire() const;

  const std::filesystem::path& path() const;
  // Connections open now (idle plus handed out).
  std::size_t size() const;
  std::size_t idle() const;
  // The most connections that were ever open at once.
  std::size_t peak_size() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

// Builds the pool of the history database with its standard configuration.
Result<DbPool> build_pool(const std::filesystem::path& path);

}  // namespace ravlin::db::pool

namespace ravlin::db {
using pool::DbPool;
}
