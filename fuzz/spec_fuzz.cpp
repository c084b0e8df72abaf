// Schedule records from the broker's schedule snapshot: reading, validation, the next due time
// around clock changes and at the ends of the time range, occurrence ids.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timeutil.h"
#include "scheduler/spec.h"

namespace {

using zelkaro::base::Time;

Time At(const char* text) { return *Time::Parse(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  using namespace zelkaro::scheduler;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Spec spec;
  if (!base::json::Unmarshal(text, spec).ok()) return 0;
  // Zone names and clock texts are looked up whatever the rest of the record holds.
  (void)CheckTimeZone(spec.TimeZone);
  (void)ParseClock(spec.At);

  // A record that was read writes back to text that reads to the same record.
  std::string written = base::json::Marshal(spec);
  Spec again;
  if (!base::json::Unmarshal(written, again).ok() || base::json::Marshal(again) != written) {
    __builtin_trap();
  }

  const bool valid = spec.Validate().ok();
  static const Time kAfter[] = {
      Time(),
      At("0001-01-01T00:00:00.000000001Z"),
      At("1970-01-01T00:00:00Z"),
      At("2011-12-29T20:00:00Z"),
      At("2026-03-08T06:59:59.5Z"),
      At("2026-11-01T05:30:00Z"),
      At("9999-12-31T23:59:59.999999999Z"),
  };
  const Time own[] = {spec.CreatedAt, spec.UpdatedAt, spec.LastScheduled};
  auto check = [&](Time after) {
    auto due = spec.DueAfter(after);
    if (!due.ok()) {
      // An invalid record never has a due time; a valid one lacks it only at the end of the
      // time range (from 9999-12-31 on).
      if (valid && after.UnixSeconds() < 253402214400) __builtin_trap();
      return;
    }
    if (!valid) __builtin_trap();
    if (!(*due > after)) __builtin_trap();
    // An interval schedule asked at or after its anchor is due within one period.
    const bool anchored = spec.CreatedAt.IsZero() || !(after < spec.CreatedAt);
    if (spec.Kind == "interval" && anchored &&
        due->Sub(after) > std::chrono::seconds(spec.EverySeconds)) {
      __builtin_trap();
    }
    std::string id = OccurrenceID(spec.ID, spec.Revision, *due);
    if (id.size() != 36 || id.compare(0, 4, "occ_") != 0) __builtin_trap();
  };
  for (Time after : kAfter) check(after);
  for (Time after : own) check(after);
  return 0;
}
