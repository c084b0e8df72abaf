#include "ledger/ledger.h"

#include <optional>

namespace zelkaro::ledger {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

using sqlitedb::Statement;
using sqlitedb::Tx;

// The stored JSON of a job, or nullopt when the job is unknown.
Result<std::optional<std::string>> Lookup(Tx& tx, std::string_view job_id) {
  Statement& stmt = tx.Cached("SELECT value FROM jobs WHERE key = ?1");
  stmt.BindText(1, job_id);
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read job record", &row));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Column(0));
}

// A record's JSON. The result, already compact JSON text and the last member, is put in as it
// is rather than parsed and written out again (the text is the same).
std::string MarshalRecord(Record record) {
  base::json::RawJson result = std::move(record.Result);
  record.Result = base::json::RawJson();  // omitted while empty
  return base::json::WithLastMember(base::json::Marshal(record), "result", result);
}

// A new record.
Status Insert(Tx& tx, std::string_view job_id, const Record& record) {
  Statement& stmt = tx.Cached("INSERT INTO jobs (key, value) VALUES (?1, ?2)");
  stmt.BindText(1, job_id);
  stmt.BindText(2, MarshalRecord(record));
  bool row = false;
  return stmt.Step("store job record", &row);
}

// The new value of a known record, written in place.
Status Update(Tx& tx, std::string_view job_id, Record record) {
  Statement& stmt = tx.Cached("UPDATE jobs SET value = ?2 WHERE key = ?1");
  stmt.BindText(1, job_id);
  stmt.BindText(2, MarshalRecord(std::move(record)));
  bool row = false;
  return stmt.Step("store job record", &row);
}

}  // namespace

Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& path) {
  Origin origin = Origin::kExisting;
  auto db = sqlitedb::Database::Open(path, "job ledger", [&](Tx& tx, bool created) -> Status {
    ZK_ASSIGN_OR_RETURN(bool present, tx.HasTable("jobs"));
    if (present) return base::Ok();
    origin = created ? Origin::kNewFile : Origin::kEmptyTable;
    // A row tree with a key index. Job ids are random, so a tree keyed by the id alone takes
    // each new record at a random leaf and grows it there when the job completes: leaves split
    // and rebalance (a job wrote about a fifth more pages than here), and each lookup lands on a
    // random leaf of a tree of whole records, which a ledger of many jobs no longer keeps in its
    // cache. Here new rows, and the completions that grow them, go to the end of the row tree,
    // and only the small index entries land at random. Files keyed by the id alone (made by an
    // earlier version) keep their layout; the statements are the same for both.
    return tx.Exec("CREATE TABLE jobs (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  });
  if (!db.ok()) return db.error();
  return std::unique_ptr<Ledger>(new Ledger(std::move(db).value(), origin));
}

Ledger::Ledger(std::unique_ptr<sqlitedb::Database> db, Origin origin)
    : db_(std::move(db)), origin_(origin) {}

Ledger::~Ledger() = default;

Status Ledger::Close() { return db_->Close(); }

Result<ReserveResult> Ledger::Reserve(std::string_view job_id, std::string_view authorization_id) {
  ReserveResult out;
  Status st = db_->Write([&](Tx& tx) -> Status {
    ZK_ASSIGN_OR_RETURN(auto stored, Lookup(tx, job_id));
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
    return Insert(tx, job_id, out.record);
  });
  if (!st.ok()) return st.error();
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
  return Store(job_id, state, std::move(compact));
}

Status Ledger::Store(std::string_view job_id, std::string_view state, base::json::RawJson compact) {
  return db_->Write([&](Tx& tx) -> Status {
    ZK_ASSIGN_OR_RETURN(auto stored, Lookup(tx, job_id));
    if (!stored.has_value()) return Error(ErrorKind::kNotExist, "job not reserved");
    Record record;
    ZK_RETURN_IF_ERROR(base::json::Unmarshal(*stored, record));
    record.State = std::string(state);
    record.UpdatedAt = base::Time::Now();
    record.Result = std::move(compact);
    return Update(tx, job_id, std::move(record));
  });
}

}  // namespace zelkaro::ledger
