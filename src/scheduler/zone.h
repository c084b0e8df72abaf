// Time zones of daily schedules: names resolved through the IANA time-zone database (date/tz), and
// conversions between UTC instants and wall-clock times, both as whole seconds since 1970-01-01.
//
// Linux reads the system's compiled database (/usr/share/zoneinfo). Windows reads the IANA text
// files in the "tzdata" directory beside the executable; its "Local" zone comes from the Windows
// zone name through the CLDR table windowsZones.xml in the same directory.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace date {
class time_zone;
}  // namespace date

namespace zelkaro::scheduler {

class Zone {
 public:
  // UTC.
  Zone() = default;

  bool IsUtc() const { return tz_ == nullptr; }

  // The wall-clock time at a UTC instant.
  base::Result<int64_t> ToLocal(int64_t unix_seconds) const;
  // The UTC instant of a wall-clock time. A time that occurs twice (the hour repeated when clocks
  // go back) gives its earlier instant; a time that does not occur (skipped when clocks go
  // forward) gives the instant of the change, the first one after the skipped span.
  base::Result<int64_t> ToUnix(int64_t local_seconds) const;

 private:
  friend base::Result<Zone> LookupZone(std::string_view name);
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_ =
      nullptr;  // owned by the database, which lives as long as the process
};

// "" and "UTC": UTC. "Local": the zone named by the TZ environment variable (optionally with a
// leading ':') when it names one, else the system's zone, else UTC. Any other name: that zone of
// the database, or an error whose text says why the lookup failed.
base::Result<Zone> LookupZone(std::string_view name);

}  // namespace zelkaro::scheduler
