// Schedule records from the broker: one package command run at a daily wall-clock time in a time
// zone, or at a fixed interval. Validation, the next due time and the identifier of one
// occurrence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::scheduler {

// One schedule, as the broker sends it and as the store keeps it (JSON members in this order).
struct Spec {
  std::string ID;
  uint64_t Revision = 0;
  std::string TargetKind;  // "agent", "broker" or "pellory"
  std::string TargetID;
  std::string Package;
  std::string PackageVersion;  // pinned "x.y.z", or empty
  std::string Command;
  base::json::RawJson Arguments;
  std::string CredentialID;
  bool ConfirmationGranted = false;
  std::string Kind;      // "daily" or "interval"
  std::string TimeZone;  // daily: IANA name, "" or "UTC" for UTC, "Local" for the machine's zone
  std::string At;        // daily: "HH:MM"
  int64_t EverySeconds = 0;  // interval: the period
  bool Enabled = false;
  std::string CatchUp;  // "skip" or "latest"
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time LastScheduled;  // zero: never claimed or skipped

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("id", ID);
    v("revision", Revision);
    v("target_kind", TargetKind);
    v("target_id", TargetID, kOmitEmpty);
    v("package", Package);
    v("package_version", PackageVersion, kOmitEmpty);
    v("command", Command);
    v("arguments", Arguments);
    v("credential_id", CredentialID, kOmitEmpty);
    v("confirmation_granted", ConfirmationGranted, kOmitEmpty);
    v("kind", Kind);
    v("time_zone", TimeZone, kOmitEmpty);
    v("at", At, kOmitEmpty);
    v("every_seconds", EverySeconds, kOmitEmpty);
    v("enabled", Enabled);
    v("catch_up", CatchUp);
    v("created_at", CreatedAt);
    v("updated_at", UpdatedAt);
    v("last_scheduled", LastScheduled, kOmitEmpty);
  }

  // The first failing check, in a fixed order, with its message ("invalid schedule id", ...).
  base::Status Validate() const;

  // The first due time strictly later than after, in UTC; the validation error when invalid.
  base::Result<base::Time> DueAfter(base::Time after) const;
};

// One claimed run of a schedule.
struct Occurrence {
  Spec spec;  // as it was when claimed
  std::string OccurrenceID;
  base::Time ScheduledFor;

  template <class V>
  void Fields(V& v) {
    v("spec", spec);
    v("occurrence_id", OccurrenceID);
    v("scheduled_for", ScheduledFor);
  }
};

// "occ_" and 32 lower-case hex digits: the first 16 bytes of SHA-256 over the schedule id, a zero
// byte, the revision in decimal, a zero byte and the due time in RFC 3339 UTC form. The same
// schedule, revision and due time always give the same id.
std::string OccurrenceID(std::string_view schedule_id, uint64_t revision, base::Time scheduled_for);

// "HH:MM" (one-digit forms accepted) as hour and minute; else "at must be HH:MM".
base::Result<std::pair<int, int>> ParseClock(std::string_view v);

// Succeeds when the zone name resolves ("" and "UTC": UTC; "Local": the machine's zone); else
// "invalid time zone: <reason>".
base::Status CheckTimeZone(std::string_view name);

}  // namespace zelkaro::scheduler
