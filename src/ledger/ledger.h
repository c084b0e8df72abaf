// The durable job ledger: one record per job identifier in an SQLite file (table "jobs", the job
// identifier as key and the record's JSON as value). A job is reserved before any work starts and
// completed with its final state and result, so a repeated delivery, also after a restart or a
// crash, is answered from the ledger instead of being run again. Records are never deleted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "sqlitedb/sqlitedb.h"

namespace zelkaro::ledger {

// State of a job that was accepted and has not completed.
inline constexpr std::string_view kStateReserved = "reserved";

struct Record {
  std::string JobID;
  std::string AuthorizationID;
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::json::RawJson Result;  // the final JobResult; empty while reserved

  template <class V>
  void Fields(V& v) {
    v("JobID", JobID);
    v("AuthorizationID", AuthorizationID);
    v("State", State);
    v("CreatedAt", CreatedAt);
    v("UpdatedAt", UpdatedAt);
    v("result", Result, base::json::kOmitEmpty);
  }
};

struct ReserveResult {
  Record record;
  bool fresh = false;  // true when this call created the record
};

// How Open found the file.
enum class Origin {
  kExisting,    // an existing ledger with its table
  kNewFile,     // there was no file: a new, empty ledger
  kEmptyTable,  // the file was there but held no table (empty or zero-length): a new, empty
                // ledger in place of one that may have been lost
};

// Safe for use from any number of threads: every operation is one write transaction, run one at
// a time and on disk before the call returns.
//
// Writes go to a write-ahead log first. Once no write has come for a moment the log is folded
// into the main file, and Close does the same, so the main file alone holds every record when the
// agent is idle or has stopped.
class Ledger {
 public:
  // Opens or creates the file (mode 0600 when created) and holds it exclusively until Close:
  // when another process or another Ledger has it open, Open gives up after about one second
  // with a kTimeout error. Creates the "jobs" table when missing (see origin()).
  static base::Result<std::unique_ptr<Ledger>> Open(const std::string& path);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Folds the write-ahead log into the main file and releases the file. A second call returns no
  // error; other operations then fail with kClosed.
  base::Status Close();

  Origin origin() const { return origin_; }

  // How long the ledger waits after the last write before it folds the log into the main file.
  static constexpr std::chrono::milliseconds kIdleCheckpoint = sqlitedb::Database::kIdleCheckpoint;

  // Returns the stored record with fresh = false when the job is known (the authorization
  // identifier is not compared). Otherwise both identifiers must be non-empty ("job_id and
  // authorization_id required") and a new "reserved" record is stored and returned with
  // fresh = true. Of concurrent reservations of one identifier exactly one is fresh.
  base::Result<ReserveResult> Reserve(std::string_view job_id, std::string_view authorization_id);

  // Sets the state, the update time and the result (JSON text) of a reserved job; fails with
  // "job not reserved" when the identifier is unknown. An empty result stores none.
  base::Status Complete(std::string_view job_id, std::string_view state,
                        const base::json::RawJson& result);
  // Same, with any value that has a JSON form (e.g. a wire::JobResult).
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, base::json::RawJson>) base::Status
      Complete(std::string_view job_id, std::string_view state, const T& result) {
    // Marshal's text is already compact JSON: stored as it is.
    return Store(job_id, state, base::json::RawJson(base::json::Marshal(result)));
  }

 private:
  Ledger(std::unique_ptr<sqlitedb::Database> db, Origin origin);
  base::Status Store(std::string_view job_id, std::string_view state, base::json::RawJson compact);

  std::unique_ptr<sqlitedb::Database> db_;
  Origin origin_;
};

}  // namespace zelkaro::ledger
