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

// One table per kind of record: a key (bytes, compared as bytes) and a JSON value. Schedules also
// carry their target and whether they are enabled; what claiming changes (the last due time
// claimed or skipped, the update time, and the whole second of the next due time, NULL when the
// value does not parse or the time cannot be computed) lives in narrow rows beside them, so a
// claiming pass reads only the schedules that may be due and rewrites only those small rows.
// Results carry whether they are acknowledged, so the upload queue is found without reading them
// all.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS schedules (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, "
    "target_kind TEXT, target_id TEXT, enabled INTEGER)",
    "CREATE TABLE IF NOT EXISTS schedule_progress (key TEXT PRIMARY KEY NOT NULL, last_scheduled "
    "TEXT, updated_at TEXT, next_due INTEGER) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS schedule_progress_next_due ON schedule_progress (next_due)",
    "CREATE TABLE IF NOT EXISTS schedule_claims (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS schedule_results (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
    "NULL, acknowledged INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS schedule_results_pending ON schedule_results (acknowledged, key)",
};

// One stored schedule as (key, value, last_scheduled, updated_at): see ReadSchedule.
constexpr const char* kSelectSchedule =
    "SELECT s.key, s.value, p.last_scheduled, p.updated_at FROM schedules s LEFT JOIN "
    "schedule_progress p ON p.key = s.key WHERE s.key = ?1";

// The schedule of a (key, value, last_scheduled, updated_at) row: its value with the progress
// beside it.
Status ReadSchedule(Statement& stmt, Spec* spec) {
  ZK_RETURN_IF_ERROR(base::json::Unmarshal(stmt.Column(1), *spec));
  if (stmt.IsNull(3)) return base::Ok();
  ZK_ASSIGN_OR_RETURN(spec->UpdatedAt, base::Time::Parse(stmt.Column(3)));
  spec->LastScheduled = base::Time();
  if (!stmt.IsNull(2)) {
    ZK_ASSIGN_OR_RETURN(spec->LastScheduled, base::Time::Parse(stmt.Column(2)));
  }
  return base::Ok();
}

// Where the search for a schedule's next due time starts: its last claimed or skipped one, else
// just before its creation (so a due time equal to the creation time counts).
base::Time SearchBase(const Spec& spec) {
  return spec.LastScheduled.IsZero() ? spec.CreatedAt.Add(-std::chrono::nanoseconds(1))
                                     : spec.LastScheduled;
}

// The whole second of the next due time (rounded down), or nullopt when it cannot be computed.
std::optional<int64_t> NextDueSecond(const Spec& spec) {
  auto due = spec.DueAfter(SearchBase(spec));
  if (!due.ok()) return std::nullopt;
  return due->UnixSeconds();
}

// Every row of a statement's result, as (key, value) from its first two columns.
Status Walk(Statement& stmt, std::string_view what,
            const std::function<Status(const std::string&, const std::string&)>& each) {
  for (;;) {
    bool row = false;
    ZK_RETURN_IF_ERROR(stmt.Step(what, &row));
    if (!row) return base::Ok();
    ZK_RETURN_IF_ERROR(each(stmt.Column(0), stmt.Column(1)));
  }
}

Status Walk(Tx& tx, const char* sql, std::string_view what,
            const std::function<Status(const std::string&, const std::string&)>& each) {
  return Walk(tx.Cached(sql), what, each);
}

// Writes schedules and their progress.
class ScheduleWriter {
 public:
  explicit ScheduleWriter(Tx& tx) : tx_(tx) {}

  // The whole schedule.
  Status Put(const Spec& spec) {
    Statement& value = tx_.Cached(
        "INSERT OR REPLACE INTO schedules (key, value, target_kind, target_id, enabled) VALUES "
        "(?1, ?2, ?3, ?4, ?5)");
    value.BindText(1, spec.ID);
    value.BindText(2, base::json::Marshal(spec));
    value.BindText(3, spec.TargetKind);
    value.BindText(4, spec.TargetID);
    value.BindInt(5, spec.Enabled ? 1 : 0);
    bool row = false;
    ZK_RETURN_IF_ERROR(value.Step("store schedule record", &row));
    return Progress(spec);
  }

  // What a claim or a skip changed: the last due time, the update time and the next due second.
  Status Progress(const Spec& spec) {
    Statement& progress = tx_.Cached(kPutProgress);
    progress.BindText(1, spec.ID);
    if (!spec.LastScheduled.IsZero()) progress.BindText(2, spec.LastScheduled.Format());
    progress.BindText(3, spec.UpdatedAt.Format());
    if (auto due = NextDueSecond(spec)) progress.BindInt(4, *due);  // unbound: NULL
    bool row = false;
    return progress.Step("store schedule progress", &row);
  }

  // A value that does not parse: no target, no due time, so that every pass reads it (and fails).
  Status Unreadable(const std::string& key) {
    Statement& clear = tx_.Cached(
        "UPDATE schedules SET target_kind = NULL, target_id = NULL, enabled = NULL WHERE key = "
        "?1");
    clear.BindText(1, key);
    bool row = false;
    ZK_RETURN_IF_ERROR(clear.Step("store schedule record", &row));
    Statement& progress = tx_.Cached(kPutProgress);
    progress.BindText(1, key);
    return progress.Step("store schedule progress", &row);
  }

 private:
  static constexpr const char* kPutProgress =
      "INSERT OR REPLACE INTO schedule_progress (key, last_scheduled, updated_at, next_due) "
      "VALUES (?1, ?2, ?3, ?4)";
  Tx& tx_;
};

// The columns and progress rows of every stored schedule, from its value and this process's
// time-zone database: what was stored under other rules is brought up to date once at open.
Status RefreshScheduleColumns(Tx& tx) {
  struct Row {
    std::string key;
    std::optional<Spec> spec;
  };
  std::vector<Row> stale;
  Statement stmt(tx.db(),
                 "SELECT s.key, s.value, p.last_scheduled, p.updated_at, s.target_kind, "
                 "s.target_id, s.enabled, p.next_due, p.key FROM schedules s LEFT JOIN "
                 "schedule_progress p ON p.key = s.key");
  for (;;) {
    bool row = false;
    ZK_RETURN_IF_ERROR(stmt.Step("read schedules", &row));
    if (!row) break;
    Spec spec;
    if (!ReadSchedule(stmt, &spec).ok()) {
      if (!stmt.IsNull(4) || !stmt.IsNull(7) || stmt.IsNull(8)) {
        stale.push_back({stmt.Column(0), std::nullopt});
      }
      continue;
    }
    const auto due = NextDueSecond(spec);
    const bool current = !stmt.IsNull(8) && !stmt.IsNull(4) && stmt.Column(4) == spec.TargetKind &&
                         stmt.Column(5) == spec.TargetID &&
                         stmt.ColumnInt(6) == (spec.Enabled ? 1 : 0) &&
                         (due ? !stmt.IsNull(7) && stmt.ColumnInt(7) == *due : stmt.IsNull(7));
    if (!current) stale.push_back({stmt.Column(0), std::move(spec)});
  }
  ScheduleWriter write(tx);
  for (const Row& r : stale) {
    ZK_RETURN_IF_ERROR(r.spec ? write.Put(*r.spec) : write.Unreadable(r.key));
  }
  return base::Ok();
}

// sql is a literal, as for Tx::Cached.
base::Result<std::optional<std::string>> Get(Tx& tx, const char* sql, std::string_view key) {
  Statement& stmt = tx.Cached(sql);
  stmt.BindText(1, key);
  bool row = false;
  ZK_RETURN_IF_ERROR(stmt.Step("read schedule record", &row));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Column(0));
}

Status Delete(Tx& tx, const char* sql, std::string_view key) {
  Statement& stmt = tx.Cached(sql);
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
    return RefreshScheduleColumns(tx);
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
    ScheduleWriter write(tx);
    Statement& stored = tx.Cached(kSelectSchedule);
    for (Spec& item : items) {
      kept.insert(item.ID);
      stored.Reset();
      stored.BindText(1, item.ID);
      bool row = false;
      ZK_RETURN_IF_ERROR(stored.Step("read schedule record", &row));
      Spec old;
      if (row && ReadSchedule(stored, &old).ok()) {
        if (item.Revision < old.Revision) continue;
        item.CreatedAt = old.CreatedAt;
        item.LastScheduled = old.LastScheduled;
      }
      // Without a creation time the first due time would be searched from year 1 on.
      if (item.CreatedAt.IsZero()) item.CreatedAt = now;
      item.UpdatedAt = now;
      ZK_RETURN_IF_ERROR(write.Put(item));
    }
    // The target's schedules the snapshot no longer lists; values that do not parse have no
    // target and stay.
    std::vector<std::string> gone;
    Statement& listed =
        tx.Cached("SELECT key, value FROM schedules WHERE target_kind = ?1 AND target_id = ?2");
    listed.BindText(1, target_kind);
    listed.BindText(2, target_id);
    ZK_RETURN_IF_ERROR(
        Walk(listed, "read schedules", [&](const std::string& key, const std::string&) -> Status {
          if (!kept.contains(key)) gone.push_back(key);
          return base::Ok();
        }));
    for (const auto& key : gone) {
      ZK_RETURN_IF_ERROR(Delete(tx, "DELETE FROM schedules WHERE key = ?1", key));
      ZK_RETURN_IF_ERROR(Delete(tx, "DELETE FROM schedule_progress WHERE key = ?1", key));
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
    auto each_schedule = [&](Statement& row) -> Status {
      Spec spec;
      ZK_RETURN_IF_ERROR(ReadSchedule(row, &spec));
      if (!spec.Enabled || spec.TargetKind != target_kind || spec.TargetID != target_id ||
          claimed.contains(spec.ID)) {
        return base::Ok();
      }
      ZK_ASSIGN_OR_RETURN(base::Time selected, spec.DueAfter(SearchBase(spec)));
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
    // Only the schedules that may be due are read: the target's enabled ones whose next due
    // second has come, and any whose value or due time is unknown (they fail the pass, as they
    // would in a full walk).
    Statement& candidates = tx.Cached(
        "SELECT s.key, s.value, p.last_scheduled, p.updated_at FROM schedule_progress p JOIN "
        "schedules s ON s.key = p.key WHERE p.next_due <= ?3 AND s.target_kind = ?1 AND "
        "s.target_id = ?2 AND s.enabled = 1 UNION ALL SELECT s.key, s.value, p.last_scheduled, "
        "p.updated_at FROM schedule_progress p JOIN schedules s ON s.key = p.key WHERE p.next_due "
        "IS NULL ORDER BY 1");
    candidates.BindText(1, target_kind);
    candidates.BindText(2, target_id);
    candidates.BindInt(3, now.UnixSeconds());
    for (;;) {
      bool row = false;
      ZK_RETURN_IF_ERROR(candidates.Step("read schedules", &row));
      if (!row) break;
      ZK_RETURN_IF_ERROR(each_schedule(candidates));
    }
    ScheduleWriter write(tx);
    for (const Spec& spec : changed) ZK_RETURN_IF_ERROR(write.Progress(spec));
    Statement& put_claim =
        tx.Cached("INSERT OR REPLACE INTO schedule_claims (key, value) VALUES (?1, ?2)");
    for (Occurrence& occ : fresh) {
      put_claim.Reset();
      put_claim.BindText(1, occ.OccurrenceID);
      put_claim.BindText(2, base::json::Marshal(occ));
      bool row = false;
      ZK_RETURN_IF_ERROR(put_claim.Step("store schedule claim", &row));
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
      Statement& put =
          tx.Cached("INSERT INTO schedule_results (key, value, acknowledged) VALUES (?1, ?2, ?3)");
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
    Statement& stmt = tx.Cached(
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
    Statement& put =
        tx.Cached("UPDATE schedule_results SET value = ?2, acknowledged = 1 WHERE key = ?1");
    put.BindText(1, occurrence_id);
    put.BindText(2, base::json::Marshal(r));
    bool row = false;
    return put.Step("store scheduled result", &row);
  });
}

}  // namespace zelkaro::scheduler
