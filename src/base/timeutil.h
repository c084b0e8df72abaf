// Wall-clock time with nanoseconds and RFC 3339 text in UTC "Z" form.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: "not set".
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const;
  int32_t Nanos() const { return nsec_; }
  // Nanoseconds since the Unix epoch (saturating at the int64 range).
  int64_t UnixNanos() const;
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the int64 nanosecond range.
  std::chrono::nanoseconds Sub(const Time& other) const;

  auto operator<=>(const Time&) const = default;

  // RFC 3339 in UTC with "Z" and up to nine fractional digits, trailing zeros dropped.
  std::string Format() const;
  // "2006/01/02 15:04:05.000000" in UTC: the agent's log line prefix without the space.
  std::string FormatLog() const;
  // Local date and time to the second: "2006/01/02 15:04:05".
  std::string FormatLocalSeconds() const;

  // Accepts "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)".
  static Result<Time> Parse(std::string_view text);

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace zelkaro::base
