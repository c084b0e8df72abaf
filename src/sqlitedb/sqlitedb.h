// One SQLite file held exclusively by this process, with one write-ahead-logged transaction per
// operation: the common ground of the job ledger and the schedule store. Parameters are always
// bound as values, never spliced into SQL text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelkaro::sqlitedb {

// The error of an SQLite call: kTimeout "timeout" for a busy or locked file, else
// "<what>: <SQLite's message>" with a kind from the system error when there is one.
base::Error SqlError(sqlite3* db, int rc, std::string_view what);

// One prepared statement. Bind errors surface at Step.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Makes the statement ready to run again, with no parameters bound.
  void Reset();
  void BindText(int index, std::string_view value);
  void BindInt(int index, int64_t value);
  // Runs the statement to its next row; *row tells whether there is one.
  base::Status Step(std::string_view what, bool* row);
  // A column of the current row as bytes.
  std::string Column(int index);
  int64_t ColumnInt(int index);
  bool IsNull(int index);

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int prepared_;  // the outcome of preparing the statement
  int rc_;        // the first failure since then, or SQLITE_OK
};

// Prepared statements kept for the life of an open database, by their SQL text's address.
using StatementCache = std::unordered_map<const char*, std::unique_ptr<Statement>>;

// Statements of one transaction.
class Tx {
 public:
  Tx(sqlite3* db, StatementCache* cache) : db_(db), cache_(cache) {}
  sqlite3* db() const { return db_; }
  base::Status Exec(const char* sql);
  // A statement prepared once per open database and reused, reset and without bindings. sql must
  // be a string literal (it is kept by its address).
  Statement& Cached(const char* sql);
  // True when the named table exists.
  base::Result<bool> HasTable(std::string_view name);
  // Resets every cached statement handed out, so none is left in progress (before the end of
  // the transaction).
  void ResetCached();

 private:
  sqlite3* db_;
  StatementCache* cache_;
  std::vector<Statement*> used_;
};

class Database {
 public:
  // Opens or creates the file (mode 0600 when created) and holds it exclusively until Close: when
  // another process or another Database has it open, Open gives up after about one second with a
  // kTimeout error "open <path>: timeout". init runs in the first write transaction (create the
  // tables there); its error closes the file and is returned. label names the store in messages
  // ("checkpoint <label>", "close <label>").
  static base::Result<std::unique_ptr<Database>> Open(
      const std::string& path, std::string label,
      const std::function<base::Status(Tx&, bool created)>& init);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // How long the store waits after the last write before it folds the log into the main file.
  // The log file itself stays, to be overwritten by the next writes; Close empties it.
  static constexpr std::chrono::milliseconds kIdleCheckpoint{500};

  // body inside BEGIN IMMEDIATE ... COMMIT, one transaction at a time; any failure rolls it back
  // and leaves the file as it was. On disk before it returns. After Close: kClosed.
  base::Status Write(const std::function<base::Status(Tx&)>& body);
  // body inside a read transaction.
  base::Status Read(const std::function<base::Status(Tx&)>& body);

  // Folds the write-ahead log into the main file and releases the file. A second call returns no
  // error; other operations then fail with kClosed "database not open".
  base::Status Close();

 private:
  Database(sqlite3* db, std::string label);
  base::Status Transaction(const char* begin, const std::function<base::Status(Tx&)>& body);
  void CheckpointWhenIdle();

  std::mutex mu_;         // one transaction at a time on the single connection
  sqlite3* db_;           // null after Close
  StatementCache cache_;  // finalized before the connection closes
  const std::string label_;
  // The idle checkpoint: written_ counts committed writes, last_write_ is when the latest was
  // committed, and stopping_ ends the thread (all under mu_). The thread waits on idle_cv_; a
  // write wakes it only when it waits for the first write after a checkpoint (waiting_), so a
  // stream of writes does not wake it on each one.
  uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_write_;
  bool waiting_ = false;
  bool stopping_ = false;
  std::condition_variable idle_cv_;
  std::thread checkpointer_;
};

}  // namespace zelkaro::sqlitedb
