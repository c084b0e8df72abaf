#include "scheduler/spec.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/encoding.h"
#include "scheduler/zone.h"

namespace zelkaro::scheduler {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::Time;

constexpr int64_t kMinEverySeconds = 60;
constexpr int64_t kMaxEverySeconds = 2678400;  // 31 days
constexpr int64_t kSecondsPerDay = 86400;
// Unix seconds of the latest instant a Time holds (it counts seconds from year 1 in an int64).
constexpr int64_t kMaxUnixSeconds = std::numeric_limits<int64_t>::max() - 62135596800;

Error Invalid(std::string text) { return Error(ErrorKind::kInvalidInput, std::move(text)); }

// A decimal integer: an optional sign, then one or more digits.
// Values beyond 1000 come back as 1000 (every caller refuses them anyway).
bool ParseSmallInt(std::string_view s, int* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 1000) v = 1000;
  }
  *out = negative ? -v : v;
  return true;
}

// "x.y.z": three decimal numbers without leading zeros, each at most 2^32 - 1.
bool IsPinnedVersion(std::string_view v) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (part.empty() || part.size() > 10 || (part.size() > 1 && part.front() == '0')) return false;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Error OutOfRange() { return Error(ErrorKind::kInvalidInput, "due time out of range"); }

// The Time of whole Unix seconds and nanoseconds, when a Time can hold it.
Result<Time> TimeAt(int64_t unix_seconds, int32_t nanos) {
  if (unix_seconds > kMaxUnixSeconds) return OutOfRange();
  return Time::FromUnix(unix_seconds, nanos);
}

// The first point of the grid anchor + k * period strictly after `after` (the anchor itself when
// `after` is before it). Worked in seconds and nanoseconds: an anchor near year 1 and a late
// `after` are too far apart for 64-bit nanoseconds. With d = after - anchor = q * period + r
// (0 <= r < period, as a whole and a fractional part), the point is anchor + (q + 1) * period.
Result<Time> NextOnGrid(Time anchor, int64_t period_seconds, Time after) {
  if (after < anchor) return anchor;
  int64_t seconds;  // whole seconds of after - anchor
  if (__builtin_sub_overflow(after.UnixSeconds(), anchor.UnixSeconds(), &seconds)) {
    return OutOfRange();
  }
  if (after.Nanos() < anchor.Nanos()) --seconds;  // the fraction borrows a second
  int64_t offset, due;
  if (__builtin_mul_overflow(seconds / period_seconds + 1, period_seconds, &offset) ||
      __builtin_add_overflow(anchor.UnixSeconds(), offset, &due)) {
    return OutOfRange();
  }
  return TimeAt(due, anchor.Nanos());
}

// The first instant strictly after `after` whose wall-clock time in the zone is the given time of
// day: that time on the local day of `after`, else on the following days. The day's time is
// converted the same way every time (zone.h): a time the clocks skip falls on the instant of the
// change, a repeated one on its first instant, so each calendar day yields at most one due time.
Result<Time> NextDaily(const Zone& zone, int clock_seconds, Time after) {
  const int64_t after_seconds = after.UnixSeconds();
  ZK_ASSIGN_OR_RETURN(int64_t local, zone.ToLocal(after_seconds));
  int64_t day = FloorDiv(local, kSecondsPerDay);
  // The local day of `after` or the next one gives the due time, unless `after` lies in a
  // repeated span of wall-clock time; a few more days cover any such span of the database.
  for (int i = 0; i < 8; ++i, ++day) {
    ZK_ASSIGN_OR_RETURN(int64_t due, zone.ToUnix(day * kSecondsPerDay + clock_seconds));
    // The candidate has no fraction of a second: later than `after` means a later second.
    if (due > after_seconds) return TimeAt(due, 0);
  }
  return Error("no due time found for the daily schedule");
}

}  // namespace

Result<std::pair<int, int>> ParseClock(std::string_view v) {
  size_t colon = v.find(':');
  int hour = 0, minute = 0;
  if (colon == std::string_view::npos || v.find(':', colon + 1) != std::string_view::npos ||
      !ParseSmallInt(v.substr(0, colon), &hour) || !ParseSmallInt(v.substr(colon + 1), &minute) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    return Invalid("at must be HH:MM");
  }
  return std::pair<int, int>(hour, minute);
}

Status CheckTimeZone(std::string_view name) {
  auto zone = LookupZone(name);
  if (!zone.ok()) {
    return Error::WithCause("invalid time zone: " + zone.error().Text(), zone.error(),
                            ErrorKind::kInvalidInput);
  }
  return base::Ok();
}

Status Spec::Validate() const {
  if (ID.size() < 3 || ID.size() > 128 ||
      ID.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Invalid("invalid schedule id");
  }
  if (Revision == 0) return Invalid("schedule revision is required");
  if (TargetKind != "agent" && TargetKind != "broker" && TargetKind != "pellory") {
    return Invalid("target_kind must be agent, broker, or pellory");
  }
  if (TargetKind == "agent" && TargetID.empty()) return Invalid("agent target_id is required");
  if (TargetKind == "broker" && !TargetID.empty() && !TargetID.starts_with("b_")) {
    return Invalid("Broker target_id must be a b_ node identity");
  }
  if (TargetKind == "pellory" && !TargetID.starts_with("p_")) {
    return Invalid("Pellory target_id must be a p_ session identity");
  }
  if (Package.empty() || Command.empty() || Arguments.empty() ||
      !base::json::Parse(Arguments.text).ok()) {
    return Invalid("package, command, and valid arguments are required");
  }
  if (!PackageVersion.empty() && !IsPinnedVersion(PackageVersion)) {
    return Invalid("package_version must be x.y.z");
  }
  if (CatchUp != "skip" && CatchUp != "latest") return Invalid("catch_up must be skip or latest");
  if (Kind == "daily") {
    ZK_RETURN_IF_ERROR(CheckTimeZone(TimeZone));
    ZK_RETURN_IF_ERROR(ParseClock(At));
  } else if (Kind == "interval") {
    if (EverySeconds < kMinEverySeconds || EverySeconds > kMaxEverySeconds) {
      return Invalid("every_seconds must be 60-2678400");
    }
  } else {
    return Invalid("kind must be daily or interval");
  }
  return base::Ok();
}

Result<Time> Spec::DueAfter(Time after) const {
  ZK_RETURN_IF_ERROR(Validate());
  if (Kind == "interval") {
    return NextOnGrid(CreatedAt.IsZero() ? after : CreatedAt, EverySeconds, after);
  }
  ZK_ASSIGN_OR_RETURN(Zone zone, LookupZone(TimeZone));
  ZK_ASSIGN_OR_RETURN(auto clock, ParseClock(At));
  return NextDaily(zone, clock.first * 3600 + clock.second * 60, after);
}

std::string OccurrenceID(std::string_view schedule_id, uint64_t revision,
                         base::Time scheduled_for) {
  std::string text(schedule_id);
  text.push_back('\0');
  text += std::to_string(revision);
  text.push_back('\0');
  text += scheduled_for.Format();
  auto digest = base::Sha256(text);
  return "occ_" +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

}  // namespace zelkaro::scheduler
