#include "ledger/ledger.h"

#include <sqlite3.h>

#include <functional>
#include <optional>

#include "platform/filehandle.h"

namespace zelkaro::ledger {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// How long Open waits for a file held by another connection.
constexpr int kLockTimeoutMillis = 1000;

Error TimeoutError() { return Error(ErrorKind::kTimeout, "timeout"); }

Error SqlError(sqlite3* db, int rc, std::string_view what) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return TimeoutError();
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

Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqlError(db, rc, sql);
  return base::Ok();
}

// One prepared statement with its parameters bound as values, never spliced into the SQL text.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status Prepared(std::string_view what) const {
    if (rc_ != SQLITE_OK) return SqlError(db_, rc_, what);
    return base::Ok();
  }
  void BindText(int index, std::string_view value) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
    }
  }
  // Runs the statement to its first row; *row tells whether there is one.
  Status Step(std::string_view what, bool* row) {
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
  std::string Column(int index) {
    const void* data = sqlite3_column_blob(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Runs body inside BEGIN IMMEDIATE ... COMMIT; any failure rolls the transaction back.
Status WriteTransaction(sqlite3* db, const std::function<Status()>& body) {
  ZK_RETURN_IF_ERROR(Exec(db, "BEGIN IMMEDIATE"));
  Status st = body();
  if (st.ok()) st = Exec(db, "COMMIT");
  if (!st.ok() && !sqlite3_get_autocommit(db)) (void)Exec(db, "ROLLBACK");
  return st;
}

// The stored JSON of a job, or nullopt when the job is unknown.
Result<std::optional<std::string>> Lookup(sqlite3* db, std::string_view job_id) {
  Statement stmt(db, "SELECT value FROM jobs WHERE key = ?1");
  stmt.BindText(1, job_id);
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read job record", &row));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Column(0));
}

Status Store(sqlite3* db, std::string_view job_id, const Record& record) {
  Statement stmt(db, "INSERT OR REPLACE INTO jobs (key, value) VALUES (?1, ?2)");
  stmt.BindText(1, job_id);
  stmt.BindText(2, base::json::Marshal(record));
  bool row = false;
  return stmt.Step("store job record", &row);
}

Error ClosedError() { return Error(ErrorKind::kClosed, "database not open"); }

// Folds the write-ahead log into the main file and empties the log.
Status Checkpoint(sqlite3* db) {
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  if (rc != SQLITE_OK) return SqlError(db, rc, "checkpoint job ledger");
  return base::Ok();
}

Result<bool> HasJobsTable(sqlite3* db) {
  Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'jobs'");
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read job ledger schema", &row));
  return row;
}

}  // namespace

Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& path) {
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
  for (const char* pragma :
       {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    Status st = Exec(db, pragma);
    if (!st.ok()) return fail(st.error());
  }
  Origin origin = Origin::kExisting;
  Status table = WriteTransaction(db, [&]() -> Status {
    ZK_ASSIGN_OR_RETURN(bool present, HasJobsTable(db));
    if (present) return base::Ok();
    origin = new_file ? Origin::kNewFile : Origin::kEmptyTable;
    return Exec(db, "CREATE TABLE jobs (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  });
  if (!table.ok()) return fail(table.error());
  // A new table goes into the main file at once.
  if (origin != Origin::kExisting) {
    if (Status st = Checkpoint(db); !st.ok()) return fail(st.error());
  }
  return std::unique_ptr<Ledger>(new Ledger(db, origin));
}

Ledger::Ledger(sqlite3* db, Origin origin) : db_(db), origin_(origin) {
  checkpointer_ = std::thread([this] { CheckpointWhenIdle(); });
}

Ledger::~Ledger() { (void)Close(); }

void Ledger::Written() {
  ++written_;
  idle_cv_.notify_all();
}

void Ledger::CheckpointWhenIdle() {
  std::unique_lock lock(mu_);
  uint64_t folded = 0;  // what Open wrote is in the main file already
  for (;;) {
    // Wait for a write, then for a quiet moment after the latest one.
    idle_cv_.wait(lock, [&] { return stopping_ || written_ != folded; });
    for (uint64_t seen = written_; !stopping_; seen = written_) {
      if (!idle_cv_.wait_for(lock, kIdleCheckpoint,
                             [&] { return stopping_ || written_ != seen; })) {
        break;  // quiet
      }
    }
    if (stopping_ || db_ == nullptr) return;
    folded = written_;
    (void)Checkpoint(db_);  // a failed checkpoint is tried again after the next write
  }
}

Status Ledger::Close() {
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
  Status folded = Checkpoint(db_);
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return SqlError(db_, rc, "close job ledger");
  db_ = nullptr;
  return folded;
}

Result<ReserveResult> Ledger::Reserve(std::string_view job_id, std::string_view authorization_id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ClosedError();
  ReserveResult out;
  Status st = WriteTransaction(db_, [&]() -> Status {
    ZK_ASSIGN_OR_RETURN(auto stored, Lookup(db_, job_id));
    if (stored.has_value()) {
      // A repeated delivery: answer with what is stored.
      return base::json::Unmarshal(*stored, out.record);
    }
    if (job_id.empty() || authorization_id.empty()) {
      return Error(ErrorKind::kInvalidInput, "job_id and authorization_id required");
    }
    base::Time now = base::Time::Now();
    out.record.JobID = std::string(job_id);
    out.record.AuthorizationID = std::string(authorization_id);
    out.record.State = std::string(kStateReserved);
    out.record.CreatedAt = now;
    out.record.UpdatedAt = now;
    out.fresh = true;
    return Store(db_, job_id, out.record);
  });
  if (!st.ok()) return st.error();
  if (out.fresh) Written();
  return out;
}

Status Ledger::Complete(std::string_view job_id, std::string_view state,
                        const base::json::RawJson& result) {
  base::json::RawJson compact;
  if (!result.empty()) {
    auto parsed = base::json::Parse(result.text);
    if (!parsed.ok()) return Error::Wrap("job result", parsed.error());
    compact.text = base::json::Dump(*parsed);
  }
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return ClosedError();
  Status st = WriteTransaction(db_, [&]() -> Status {
    ZK_ASSIGN_OR_RETURN(auto stored, Lookup(db_, job_id));
    if (!stored.has_value()) return Error(ErrorKind::kNotExist, "job not reserved");
    Record record;
    ZK_RETURN_IF_ERROR(base::json::Unmarshal(*stored, record));
    record.State = std::string(state);
    record.UpdatedAt = base::Time::Now();
    record.Result = compact;
    return Store(db_, job_id, record);
  });
  if (st.ok()) Written();
  return st;
}

}  // namespace zelkaro::ledger
