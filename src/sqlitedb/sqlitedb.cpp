#include "sqlitedb/sqlitedb.h"

#include <sqlite3.h>

#include "platform/filehandle.h"

namespace zelkaro::sqlitedb {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// How long Open waits for a file held by another connection.
constexpr int kLockTimeoutMillis = 1000;

Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqlError(db, rc, sql);
  return base::Ok();
}

// Folds the write-ahead log into the main file. kEmpty also empties the log file. kReuse keeps
// it (up to kLogKept bytes), and the next writes overwrite it from its start: flushing a write
// that grows a file also writes the file's new size (measured on a virtual disk: half as much
// again as the write itself).
enum class LogFile { kEmpty, kReuse };
constexpr int64_t kLogKept = 4 << 20;
Status Checkpoint(sqlite3* db, const std::string& label, LogFile file = LogFile::kEmpty) {
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(
      db, nullptr, file == LogFile::kEmpty ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
      &log, &done);
  if (rc != SQLITE_OK) return SqlError(db, rc, "checkpoint " + label);
  return base::Ok();
}

Error ClosedError() { return Error(ErrorKind::kClosed, "database not open"); }

}  // namespace

Error SqlError(sqlite3* db, int rc, std::string_view what) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return Error(ErrorKind::kTimeout, "timeout");
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::kGeneric;
  int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  switch (primary) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
      kind = sys != 0 ? base::KindFromSystemCode(sys) : ErrorKind::kSystem;
      break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      kind = ErrorKind::kPermission;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      kind = ErrorKind::kInvalidInput;
      break;
    default:
      sys = 0;
      break;
  }
  Error err(kind, std::move(text));
  if (sys != 0) err.SetSysCode(sys);
  return err;
}

// ---- Statement ----

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  prepared_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  rc_ = prepared_;
}

void Statement::Reset() {
  if (prepared_ != SQLITE_OK) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  rc_ = SQLITE_OK;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::BindText(int index, std::string_view value) {
  if (rc_ == SQLITE_OK) {
    rc_ = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT);
  }
}

void Statement::BindInt(int index, int64_t value) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
}

Status Statement::Step(std::string_view what, bool* row) {
  if (rc_ != SQLITE_OK) return SqlError(db_, rc_, what);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return base::Ok();
  }
  if (rc == SQLITE_DONE) {
    *row = false;
    return base::Ok();
  }
  return SqlError(db_, rc, what);
}

std::string Statement::Column(int index) {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

int64_t Statement::ColumnInt(int index) { return sqlite3_column_int64(stmt_, index); }

bool Statement::IsNull(int index) { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// ---- Tx ----

Status Tx::Exec(const char* sql) { return sqlitedb::Exec(db_, sql); }

Statement& Tx::Cached(const char* sql) {
  auto& slot = (*cache_)[sql];
  if (!slot) {
    slot = std::make_unique<Statement>(db_, sql);
  } else {
    slot->Reset();
  }
  used_.push_back(slot.get());
  return *slot;
}

void Tx::ResetCached() {
  for (Statement* s : used_) s->Reset();
  used_.clear();
}

Result<bool> Tx::HasTable(std::string_view name) {
  Statement stmt(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  stmt.BindText(1, name);
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read schema", &row));
  return row;
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::Open(
    const std::string& path, std::string label,
    const std::function<Status(Tx&, bool created)>& init) {
  // Create the file ourselves so that it gets mode 0600; SQLite gives its journal files the
  // same mode. An existing file is left untouched (no descriptor of ours is opened on it).
  Status created = platform::fs::CreateNewFile(path, platform::fs::kPrivate);
  if (!created.ok() && !created.error().Is(ErrorKind::kExist)) return created.error();
  const bool new_file = created.ok();

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqlError(db, rc, "open " + path);
    sqlite3_close(db);
    return err;
  }
  auto fail = [&](const Error& err) -> Error {
    sqlite3_close(db);
    if (err.Kind() == ErrorKind::kTimeout) return Error::Wrap("open " + path, err);
    return err;
  };
  sqlite3_busy_timeout(db, kLockTimeoutMillis);
  // Exclusive locking mode with a write-ahead log: the first access takes an exclusive lock on
  // the database file and keeps it until the connection closes, so no other process (and no
  // other connection of this process) can read or write the file meanwhile. A second opener
  // waits for the busy time-out and then fails. synchronous=FULL syncs the log at every commit.
  // A log file longer than kLogKept is cut back to it when it starts over.
  const std::string keep_log = "PRAGMA journal_size_limit=" + std::to_string(kLogKept);
  for (const char* pragma : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL",
                             "PRAGMA synchronous=FULL", keep_log.c_str()}) {
    Status st = Exec(db, pragma);
    if (!st.ok()) return fail(st.error());
  }
  {
    Status st = Exec(db, "BEGIN IMMEDIATE");
    if (st.ok()) {
      StatementCache cache;
      Tx tx(db, &cache);
      st = init(tx, new_file);
      if (st.ok()) st = Exec(db, "COMMIT");
      if (!st.ok() && !sqlite3_get_autocommit(db)) (void)Exec(db, "ROLLBACK");
    }
    if (!st.ok()) return fail(st.error());
  }
  // A new schema, and whatever an earlier run left in the log, go into the main file at once.
  if (Status st = Checkpoint(db, label); !st.ok()) return fail(st.error());
  return std::unique_ptr<Database>(new Database(db, std::move(label)));
}

Database::Database(sqlite3* db, std::string label) : db_(db), label_(std::move(label)) {
  checkpointer_ = std::thread([this] { CheckpointWhenIdle(); });
}

Database::~Database() { (void)Close(); }

Status Database::Transaction(const char* begin, const std::function<Status(Tx&)>& body) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ClosedError();
  Tx tx(db_, &cache_);
  // The transaction statements are prepared once, like the body's cached ones.
  auto run = [&](const char* sql) {
    bool row = false;
    return tx.Cached(sql).Step(sql, &row);
  };
  ZK_RETURN_IF_ERROR(run(begin));
  const int64_t before = sqlite3_total_changes64(db_);
  Status st = body(tx);
  tx.ResetCached();
  if (st.ok()) st = run("COMMIT");
  if (!st.ok() && !sqlite3_get_autocommit(db_)) (void)run("ROLLBACK");
  tx.ResetCached();
  if (st.ok() && sqlite3_total_changes64(db_) != before) {
    ++written_;
    last_write_ = std::chrono::steady_clock::now();
    if (waiting_) {
      waiting_ = false;
      idle_cv_.notify_all();
    }
  }
  return st;
}

Status Database::Write(const std::function<Status(Tx&)>& body) {
  return Transaction("BEGIN IMMEDIATE", body);
}

Status Database::Read(const std::function<Status(Tx&)>& body) { return Transaction("BEGIN", body); }

void Database::CheckpointWhenIdle() {
  std::unique_lock lock(mu_);
  uint64_t folded = 0;  // what Open wrote is in the main file already
  for (;;) {
    // Wait for a write, then for a quiet moment after the latest one.
    waiting_ = true;
    idle_cv_.wait(lock, [&] { return stopping_ || written_ != folded; });
    waiting_ = false;
    for (;;) {
      const auto quiet = last_write_ + kIdleCheckpoint;
      if (stopping_ || std::chrono::steady_clock::now() >= quiet) break;
      idle_cv_.wait_until(lock, quiet, [&] { return stopping_; });
    }
    if (stopping_ || db_ == nullptr) return;
    folded = written_;
    // The log file stays for the next writes. A failed checkpoint is tried again after the next
    // write.
    (void)Checkpoint(db_, label_, LogFile::kReuse);
  }
}

Status Database::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  idle_cv_.notify_all();
  if (checkpointer_.joinable()) {
    if (checkpointer_.get_id() == std::this_thread::get_id()) {
      checkpointer_.detach();
    } else {
      checkpointer_.join();
    }
  }
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  cache_.clear();
  Status folded = Checkpoint(db_, label_);
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return SqlError(db_, rc, "close " + label_);
  db_ = nullptr;
  return folded;
}

}  // namespace zelkaro::sqlitedb
