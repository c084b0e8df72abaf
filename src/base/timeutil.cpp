#include "base/timeutil.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace zelkaro::base {
namespace {
constexpr int64_t kUnixToInternal = 62135596800LL;  // seconds from 0001-01-01 to 1970-01-01
constexpr int64_t kNano = 1000000000LL;

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  int64_t s = seconds + nanos / kNano;
  int64_t n = nanos % kNano;
  if (n < 0) {
    n += kNano;
    --s;
  }
  t.sec_ = s + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = ns / kNano;
  int64_t n = ns % kNano;
  if (n < 0) {
    n += kNano;
    --s;
  }
  return FromUnix(s, static_cast<int32_t>(n));
}

int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNanos() const {
  int64_t s = UnixSeconds();
  if (s > std::numeric_limits<int64_t>::max() / kNano - 1)
    return std::numeric_limits<int64_t>::max();
  if (s < std::numeric_limits<int64_t>::min() / kNano + 1)
    return std::numeric_limits<int64_t>::min();
  return s * kNano + nsec_;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNanos())));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  int64_t dn = d.count();
  t.sec_ += dn / kNano;
  int64_t n = t.nsec_ + dn % kNano;
  if (n >= kNano) {
    n -= kNano;
    ++t.sec_;
  } else if (n < 0) {
    n += kNano;
    --t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  int64_t ds = sec_ - other.sec_;
  int64_t dn = nsec_ - other.nsec_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (ds > kMax / kNano - 1) return std::chrono::nanoseconds(kMax);
  if (ds < -(kMax / kNano) + 1)
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(ds * kNano + dn);
}

namespace {
void Split(int64_t internal_sec, int64_t* y, unsigned* mo, unsigned* d, int* h, int* mi, int* s) {
  int64_t unix = internal_sec - kUnixToInternal;
  int64_t days = unix / 86400;
  int64_t rem = unix % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilFromDays(days, y, mo, d);
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem / 60 % 60);
  *s = static_cast<int>(rem % 60);
}
}  // namespace

std::string Time::Format() const {
  int64_t y;
  unsigned mo, d;
  int h, mi, s;
  Split(sec_, &y, &mo, &d, &h, &mi, &s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo,
                d, h, mi, s);
  std::string out(buf);
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string Time::FormatLog() const {
  int64_t y;
  unsigned mo, d;
  int h, mi, s;
  Split(sec_, &y, &mo, &d, &h, &mi, &s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld/%02u/%02u %02d:%02d:%02d.%06d", static_cast<long long>(y),
                mo, d, h, mi, s, nsec_ / 1000);
  return buf;
}

std::string Time::FormatLocalSeconds() const {
  std::time_t t = static_cast<std::time_t>(UnixSeconds());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);  // the C runtime's form (arguments swapped)
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

Result<Time> Time::Parse(std::string_view text) {
  auto bad = [&] {
    return Error(ErrorKind::kInvalidInput,
                 "parsing time \"" + std::string(text) + "\" as RFC 3339: invalid syntax");
  };
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || text[10] != 'T' || !Digits(text, 11, 2, &h) ||
      text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 ||
      static_cast<unsigned>(d) > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
      s > 59) {
    return Error(ErrorKind::kInvalidInput,
                 "parsing time \"" + std::string(text) + "\": value out of range");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + s - offset;
  // The offset may carry the instant out of the four-digit years that the text form (and
  // therefore every stored record) can hold.
  constexpr int64_t kFirst = -62167219200LL;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799LL;   // 9999-12-31T23:59:59Z
  if (unix < kFirst || unix > kLast) {
    return Error(ErrorKind::kInvalidInput, "parsing time \"" + std::string(text) +
                                               "\": year outside of range [0,9999] in UTC");
  }
  return FromUnix(unix, static_cast<int32_t>(nanos));
}

}  // namespace zelkaro::base
