#include "db/connection.hpp"

#include <climits>
#include <list>
#include <string>

#include "os/files.hpp"

namespace ravlin::db {

Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db));
}

// Statement cache -----------------------------------------------------------

namespace detail {

// Idle prepared statements of one connection, the most recently returned
// first; the oldest is finalized beyond the capacity. Statements of the same
// text in use at the same time are prepared separately and all come back.
struct StatementCache {
  static constexpr std::size_t kCapacity = 64;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;

  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        idle.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    idle.emplace_front(sql != nullptr ? sql : "", stmt);
    while (idle.size() > kCapacity) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }

  void clear() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

}  // namespace detail

// Connection ---------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  // Statements still in use finalize themselves when dropped; SQLite closes
  // the connection once the last of them is gone.
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// A database holds the user's prompts, tool results and summaries: it and the
// files SQLite keeps beside it are the user's alone. SQLite gives the
// write-ahead log and the shared-memory file the database file's mode, so a
// missing file is made 0600 before SQLite opens it, and a file (or one of
// the two beside it) that an earlier version left readable to others is made
// so. An existing file is never opened here: closing a descriptor of it
// would drop the locks SQLite's other connections in this process hold.
Result<void> make_private(const std::filesystem::path& path) {
  if (const auto st = os::lstat(path.c_str()); !st) {
    if (st.error().code != ENOENT) return fail(Error::from_errno(path.string(), st.error()));
    const auto made = os::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!made && made.error().code != EEXIST) return fail(Error::from_errno(path.string(), made.error()));
  }
  for (const std::string& file : {path.string(), path.string() + "-wal", path.string() + "-shm"}) {
    const auto st = os::lstat(file.c_str());
    if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 077) == 0) continue;
    if (auto set = os::chmod(file.c_str(), 0600); !set) return fail(Error::from_errno(file, set.error()));
  }
  return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  TRY_VOID(make_private(path));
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
  if (sqlite3_stmt* cached = cache_ ? cache_->take(sql) : nullptr) return Statement(cached, db_, cache_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_));
  }
  // Only a statement whose text is the whole text can be found again by it.
  const bool whole = tail == sql.data() + sql.size();
  return Statement(stmt, db_,
                   whole ? std::weak_ptr<detail::StatementCache>(cache_) : std::weak_ptr<detail::StatementCache>());
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

// Statement ----------------------------------------------------------------

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (auto cache = cache_.lock()) {
    cache->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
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
  // Nothing is left to undo when the rollback itself fails.
  if (!connection_->autocommit()) (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace ravlin::db
