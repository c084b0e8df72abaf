#include "scheduler/store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"

namespace zelkaro::scheduler {

using base::Error;
using base::ErrorKind;
using base::Status;
using sqlitedb::Statement;
using sqlitedb::Tx;

namespace {

constexpr const char* kReplicaConflict = "schedule replica conflict";
constexpr int kMaxCatchUpSteps = 400;
constexpr auto kSkipLateness = std::chrono::seconds(60);

// The three tables: one key (bytes, compared as bytes) and one JSON value each. Results also
// carry whether they are acknowledged, so the upload queue is found without reading them all.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS schedules (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS schedule_claims (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS schedule_results (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL, acknowledged INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS schedule_results_pending ON schedule_results (acknowledged, key)",
};

// Every row of a table in key order, as (key, value).
Status Walk(Tx& tx, const char* sql, std::string_view what,
            const std::function<Status(const std::string&, const std::string&)>& each) {
  Statement stmt(tx.db(), sql);
  for (;;) {
    bool row = false;
    ZK_RETURN_IF_ERROR(stmt.Step(what, &row));
    if (!row) return base::Ok();
    ZK_RETURN_IF_ERROR(each(stmt.Column(0), stmt.Column(1)));
  }
}

Status Put(Tx& tx, const char* sql, std::string_view key, std::string_view value) {
  Statement stmt(tx.db(), sql);
  stmt.BindText(1, key);
  stmt.BindText(2, value);
  bool row = false;
  return stmt.Step("store schedule record", &row);
}

Status PutSchedule(Tx& tx, const Spec& spec) {
  return Put(tx, "INSERT OR REPLACE INTO schedules (key, value) VALUES (?1, ?2)", spec.ID,
             base::json::Marshal(spec));
}

base::Result<std::optional<std::string>> Get(Tx& tx, const char* sql, std::string_view key) {
  Statement stmt(tx.db(), sql);
  stmt.BindText(1, key);
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read schedule record", &row));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Column(0));
}

Status Delete(Tx& tx, const char* sql, std::string_view key) {
  Statement stmt(tx.db(), sql);
  stmt.BindText(1, key);
  bool row = false;
  return stmt.Step("delete schedule record", &row);
}

// The JSON form two results are compared in: the record as not acknowledged, without a digest.
std::string ComparableForm(Result r) {
  r.Acknowledged = false;
  r.RecordSHA256.clear();
  return base::json::Marshal(r);
}

// The digest of a stored result's comparable form: kept for acknowledged results, computed for
// the others.
std::string StoredDigest(const Result& stored) {
  if (stored.Acknowledged && !stored.RecordSHA256.empty()) return stored.RecordSHA256;
  return base::Sha256Hex(ComparableForm(stored));
}

// Walks from selected towards now, at most kMaxCatchUpSteps due times: the latest due time not
// after now, or where the walk stopped.
base::Result<base::Time> CatchUp(const Spec& spec, base::Time selected, base::Time now) {
  for (int i = 0; i < kMaxCatchUpSteps; ++i) {
    ZK_ASSIGN_OR_RETURN(base::Time next, spec.DueAfter(selected));
    if (next > now) break;
    selected = next;
  }
  return selected;
}

}  // namespace

bool IsReplicaConflict(const Error& err) { return err.Text() == kReplicaConflict; }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = sqlitedb::Database::Open(path, "schedule store", [](Tx& tx, bool) -> Status {
    for (const char* sql : kSchema) ZK_RETURN_IF_ERROR(tx.Exec(sql));
    return base::Ok();
  });
  if (!db.ok()) return db.error();
  return std::unique_ptr<Store>(new Store(std::move(db).value()));
}

Status Store::Close() { return db_->Close(); }

Status Store::ReplaceTarget(std::string_view target_kind, std::string_view target_id,
                            std::vector<Spec> items) {
  for (const Spec& item : items) {
    if (item.TargetKind != target_kind || item.TargetID != target_id) {
      return Error(ErrorKind::kInvalidInput, "schedule snapshot target mismatch");
    }
    ZK_RETURN_IF_ERROR(item.Validate());
  }
  return db_->Write([&](Tx& tx) -> Status {
    const base::Time now = base::Time::Now();
    std::set<std::string> kept;
    for (Spec& item : items) {
      kept.insert(item.ID);
      ZK_ASSIGN_OR_RETURN(auto stored,
                          Get(tx, "SELECT value FROM schedules WHERE key = ?1", item.ID));
      Spec old;
      if (stored && base::json::Unmarshal(*stored, old).ok()) {
        if (item.Revision < old.Revision) continue;
        item.CreatedAt = old.CreatedAt;
        item.LastScheduled = old.LastScheduled;
      }
      // Without a creation time the first due time would be searched from year 1 on.
      if (item.CreatedAt.IsZero()) item.CreatedAt = now;
      item.UpdatedAt = now;
      ZK_RETURN_IF_ERROR(PutSchedule(tx, item));
    }
    std::vector<std::string> gone;
    ZK_RETURN_IF_ERROR(Walk(tx, "SELECT key, value FROM schedules ORDER BY key", "read schedules",
                            [&](const std::string& key, const std::string& value) -> Status {
                              Spec spec;
                              if (!base::json::Unmarshal(value, spec).ok()) return base::Ok();
                              if (spec.TargetKind == target_kind && spec.TargetID == target_id &&
                                  !kept.contains(key)) {
                                gone.push_back(key);
                              }
                              return base::Ok();
                            }));
    for (const auto& key : gone) {
      ZK_RETURN_IF_ERROR(Delete(tx, "DELETE FROM schedules WHERE key = ?1", key));
    }
    return base::Ok();
  });
}

base::Result<std::vector<Occurrence>> Store::ClaimDue(base::Time now, std::string_view target_kind,
                                                      std::string_view target_id) {
  std::vector<Occurrence> out;
  Status st = db_->Write([&](Tx& tx) -> Status {
    out.clear();
    std::set<std::string> claimed;
    auto each_claim = [&](const std::string&, const std::string& value) -> Status {
      Occurrence occ;
      ZK_RETURN_IF_ERROR(base::json::Unmarshal(value, occ));
      if (occ.spec.TargetKind == target_kind && occ.spec.TargetID == target_id) {
        claimed.insert(occ.spec.ID);
        out.push_back(std::move(occ));
      }
      return base::Ok();
    };
    ZK_RETURN_IF_ERROR(Walk(tx, "SELECT key, value FROM schedule_claims ORDER BY key",
                            "read schedule claims", each_claim));

    std::vector<Spec> changed;  // written after the walk
    std::vector<Occurrence> fresh;
    auto each_schedule = [&](const std::string&, const std::string& value) -> Status {
      Spec spec;
      ZK_RETURN_IF_ERROR(base::json::Unmarshal(value, spec));
      if (!spec.Enabled || spec.TargetKind != target_kind || spec.TargetID != target_id ||
          claimed.contains(spec.ID)) {
        return base::Ok();
      }
      const base::Time base = spec.LastScheduled.IsZero()
                                  ? spec.CreatedAt.Add(-std::chrono::nanoseconds(1))
                                  : spec.LastScheduled;
      ZK_ASSIGN_OR_RETURN(base::Time selected, spec.DueAfter(base));
      if (selected > now) return base::Ok();
      if (spec.CatchUp == "latest") {
        ZK_ASSIGN_OR_RETURN(selected, CatchUp(spec, selected, now));
      } else if (spec.CatchUp == "skip" && now.Sub(selected) >= kSkipLateness) {
        ZK_ASSIGN_OR_RETURN(selected, CatchUp(spec, selected, now));
        spec.LastScheduled = selected;
        spec.UpdatedAt = now;
        changed.push_back(std::move(spec));
        return base::Ok();
      }
      spec.LastScheduled = selected;
      spec.UpdatedAt = now;
      Occurrence occ;
      occ.OccurrenceID = OccurrenceID(spec.ID, spec.Revision, selected);
      occ.ScheduledFor = selected;
      occ.spec = spec;
      changed.push_back(std::move(spec));
      fresh.push_back(std::move(occ));
      return base::Ok();
    };
    ZK_RETURN_IF_ERROR(
        Walk(tx, "SELECT key, value FROM schedules ORDER BY key", "read schedules", each_schedule));
    for (const Spec& spec : changed) ZK_RETURN_IF_ERROR(PutSchedule(tx, spec));
    for (Occurrence& occ : fresh) {
      ZK_RETURN_IF_ERROR(Put(tx,
                             "INSERT OR REPLACE INTO schedule_claims (key, value) VALUES (?1, ?2)",
                             occ.OccurrenceID, base::json::Marshal(occ)));
      out.push_back(std::move(occ));
    }
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<bool> Store::PutResult(Result result) {
  if (result.OccurrenceID.empty() || result.ScheduleID.empty() || result.State.empty() ||
      result.ScheduledFor.IsZero() || !base::json::Parse(result.Payload.text).ok()) {
    return Error(ErrorKind::kInvalidInput, "invalid scheduled result");
  }
  // Stored in compact form, as it will be compared and uploaded.
  result.Payload.text = base::json::Dump(*base::json::Parse(result.Payload.text));
  result.RecordSHA256.clear();
  bool fresh = false;
  Status st = db_->Write([&](Tx& tx) -> Status {
    ZK_ASSIGN_OR_RETURN(auto stored, Get(tx, "SELECT value FROM schedule_results WHERE key = ?1",
                                         result.OccurrenceID));
    if (stored) {
      Result old;
      if (!base::json::Unmarshal(*stored, old).ok() ||
          StoredDigest(old) != base::Sha256Hex(ComparableForm(result))) {
        return Error(ErrorKind::kExist, kReplicaConflict);
      }
    } else {
      Statement put(tx.db(),
                    "INSERT INTO schedule_results (key, value, acknowledged) VALUES (?1, ?2, ?3)");
      put.BindText(1, result.OccurrenceID);
      put.BindText(2, base::json::Marshal(result));
      put.BindInt(3, result.Acknowledged ? 1 : 0);
      bool row = false;
      ZK_RETURN_IF_ERROR(put.Step("store scheduled result", &row));
      fresh = true;
    }
    return Delete(tx, "DELETE FROM schedule_claims WHERE key = ?1", result.OccurrenceID);
  });
  if (!st.ok()) return st.error();
  return fresh;
}

base::Result<std::vector<Result>> Store::PendingResults(int limit) {
  if (limit < 1 || limit > 1000) limit = 100;
  std::vector<Result> out;
  Status st = db_->Read([&](Tx& tx) -> Status {
    out.clear();
    Statement stmt(tx.db(),
                   "SELECT key, value FROM schedule_results WHERE acknowledged = 0 ORDER BY key "
                   "LIMIT ?1");
    stmt.BindInt(1, limit);
    for (;;) {
      bool row = false;
      ZK_RETURN_IF_ERROR(stmt.Step("read scheduled results", &row));
      if (!row) return base::Ok();
      Result r;
      ZK_RETURN_IF_ERROR(base::json::Unmarshal(stmt.Column(1), r));
      out.push_back(std::move(r));
    }
  });
  if (!st.ok()) return st.error();
  std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) {
    return a.ScheduledFor < b.ScheduledFor;
  });
  return out;
}

Status Store::Acknowledge(std::string_view occurrence_id) {
  return db_->Write([&](Tx& tx) -> Status {
    ZK_ASSIGN_OR_RETURN(
        auto stored, Get(tx, "SELECT value FROM schedule_results WHERE key = ?1", occurrence_id));
    if (!stored) return base::Ok();
    Result r;
    ZK_RETURN_IF_ERROR(base::json::Unmarshal(*stored, r));
    if (r.Acknowledged) return base::Ok();
    // The output is no longer needed once the broker has it; its digest still tells a repeat
    // from a conflicting result.
    r.RecordSHA256 = base::Sha256Hex(ComparableForm(r));
    r.Payload = base::json::RawJson();
    r.Acknowledged = true;
    Statement put(tx.db(),
                  "UPDATE schedule_results SET value = ?2, acknowledged = 1 WHERE key = ?1");
    put.BindText(1, occurrence_id);
    put.BindText(2, base::json::Marshal(r));
    bool row = false;
    return put.Step("store scheduled result", &row);
  });
}

}  // namespace zelkaro::scheduler
