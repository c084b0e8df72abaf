// The agent's durable memory of schedules in one SQLite file: the latest schedules from the
// broker, the occurrences claimed for running, and the results waiting for upload. Every
// operation is one transaction, so a crash never leaves a schedule advanced without its claim, or
// a result stored with its claim still there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "scheduler/spec.h"
#include "sqlitedb/sqlitedb.h"

namespace zelkaro::scheduler {

// The outcome of one occurrence, queued until the broker confirms it.
struct Result {
  std::string OccurrenceID;
  std::string ScheduleID;
  uint64_t Revision = 0;
  std::string TargetKind;
  std::string TargetID;
  base::Time ScheduledFor;
  base::Time StartedAt;
  base::Time CompletedAt;
  std::string State;
  base::json::RawJson Payload;  // the job's result record
  bool Acknowledged = false;
  // Acknowledged results keep only this in place of the payload: the SHA-256 (hex) of the
  // record's unacknowledged JSON form, which is what a repeated result is compared with.
  std::string RecordSHA256;

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("occurrence_id", OccurrenceID);
    v("schedule_id", ScheduleID);
    v("revision", Revision);
    v("target_kind", TargetKind);
    v("target_id", TargetID, kOmitEmpty);
    v("scheduled_for", ScheduledFor);
    v("started_at", StartedAt);
    v("completed_at", CompletedAt);
    v("state", State);
    v("payload", Payload, kOmitEmpty);
    v("acknowledged", Acknowledged);
    v("record_sha256", RecordSHA256, kOmitEmpty);
  }
};

// "schedule replica conflict": a different result for an occurrence that already has one.
bool IsReplicaConflict(const base::Error& err);

// Safe for use from any number of threads; only one process may hold the file.
class Store {
 public:
  // Opens or creates the file (mode 0600), waiting about one second for a file held by another
  // process or Store before failing with kTimeout, and creates the three tables when missing.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  base::Status Close();

  // Replaces the schedules of one target with items, after checking every item (the target must
  // be the one given: "schedule snapshot target mismatch"; each must pass Spec::Validate). A
  // lower revision than the stored one leaves the stored schedule as it is; an equal or higher
  // one takes the new settings and keeps the stored created_at and last_scheduled. A new schedule
  // without created_at gets the time it was first stored. Schedules of the target that items no
  // longer list are deleted; their claims and results stay.
  base::Status ReplaceTarget(std::string_view target_kind, std::string_view target_id,
                             std::vector<Spec> items);

  // The target's outstanding claims (in occurrence-id order) followed by new claims for its due
  // schedules (in schedule-id order), at most one outstanding claim per schedule. Missed
  // occurrences are collapsed into the latest (catch_up "latest") or, when 60 s or more late,
  // skipped (catch_up "skip"); at most 400 missed steps are walked per schedule and call.
  base::Result<std::vector<Occurrence>> ClaimDue(base::Time now, std::string_view target_kind,
                                                 std::string_view target_id);

  // Stores the result of an occurrence and removes its claim. True when newly stored; false when
  // an equal result was stored before (the claim is still removed); "schedule replica conflict"
  // for a different one. "invalid scheduled result" without occurrence id, schedule id, state,
  // due time or a valid JSON payload.
  base::Result<bool> PutResult(Result result);

  // Up to limit (1 to 1000, else 100) unacknowledged results, taken in occurrence-id order and
  // returned earliest due time first.
  base::Result<std::vector<Result>> PendingResults(int limit);

  // Marks a result acknowledged (a missing one is no error); from then on only its digest is kept.
  base::Status Acknowledge(std::string_view occurrence_id);

 private:
  explicit Store(std::unique_ptr<sqlitedb::Database> db) : db_(std::move(db)) {}
  std::unique_ptr<sqlitedb::Database> db_;
};

}  // namespace zelkaro::scheduler
