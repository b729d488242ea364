#pragma once
// Thin owning wrappers around SQLite: a connection, a prepared statement with
// typed binding and column reads, and a write transaction. Every failure is an
// Error carrying SQLite's own message. Values reach SQL only through bound
// parameters.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace ravlin::db {

// The error SQLite reports for the last failed call on this connection.
Error sqlite_error(sqlite3* db);

class Statement;

namespace detail {
struct StatementCache;
}

// Each connection keeps the statements it prepared: a Statement dropped goes
// back (reset, bindings cleared) and the next prepare of the same SQL text
// takes it again instead of compiling the text anew.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file for reading and writing.
  // The path's bytes are given to SQLite as they are. The file (and its
  // write-ahead log and shared-memory file) are kept 0600: a missing file is
  // created so, one readable to others is made private first.
  static Result<Connection> open(const std::filesystem::path& path);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements that take no parameters and return no rows
  // that matter (schema statements, pragmas).
  Result<void> execute(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;

  // False while a transaction is open on this connection.
  bool autocommit() const;

  // Closes the connection; later use fails.
  void close();

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

// A NULL parameter.
struct Null {};
inline constexpr Null null{};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, Null);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();

  // Steps until the statement is done (for statements returning no rows).
  Result<void> run();

  // Makes the statement ready to run again; bindings are kept.
  void reset();

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  std::optional<std::string> optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::weak_ptr<detail::StatementCache> cache)
      : stmt_(stmt), db_(db), cache_(std::move(cache)) {}
  Result<void> check_bind(int rc);
  // Gives the statement back to its connection's cache, or finalizes it
  // when the connection is gone.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::weak_ptr<detail::StatementCache> cache_;
};

// A write transaction. It begins immediately ("BEGIN IMMEDIATE"): the write
// lock is taken at the start, so under write-ahead logging a transaction that
// read first can never find its snapshot stale when it comes to write.
// Dropping it without commit() rolls it back.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace ravlin::db
