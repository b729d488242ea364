#include "db/connection.hpp"

#include <climits>

namespace ravlin::db {

Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db));
}

// Connection ---------------------------------------------------------------

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? sqlite_error(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::execute(std::string_view sql) {
  if (db_ == nullptr) return fail("database connection is closed");
  // sqlite3_exec wants a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error err(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return fail(std::move(err));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("database connection is closed");
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement too long");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_));
  }
  return Statement(stmt, db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// Statement ----------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(sqlite_error(db_));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = sqlite_error(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Result<void> Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// Transaction --------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  TRY_VOID(connection.execute("BEGIN IMMEDIATE"));
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already finished");
  if (auto done = connection_->execute("COMMIT"); !done) {
    rollback();
    return done;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  if (!connection_->autocommit()) (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace ravlin::db
