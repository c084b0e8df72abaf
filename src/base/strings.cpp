#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>

namespace zelkaro::base {
namespace {

struct CaseRange {
  uint32_t lo, hi;
  uint32_t stride;  // 1: every code point in [lo, hi]; 2: every other one, starting at lo
  int32_t delta;
};
#include "base/unicode_case.inc"

template <size_t N>
uint32_t MapCase(const CaseRange (&table)[N], uint32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](uint32_t v, const CaseRange& c) { return v < c.lo; });
  if (it == std::begin(table)) return r;
  const CaseRange& c = *std::prev(it);
  if (r > c.hi || (r - c.lo) % c.stride != 0) return r;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + c.delta);
}

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return MapCase(kToLower, r);
}
uint32_t UpperRune(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return MapCase(kToUpper, r);
}

// White space as Unicode defines it (the White_Space property).
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Maps every rune of s; bytes that are not valid UTF-8 are kept as they are.
template <class F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    AppendRune(out, map(r));
    i += n;
  }
  return out;
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, b, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    uint32_t r = 0;
    size_t n = DecodeRune(s, start, &r);
    if (n != e - start || !IsSpaceRune(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ra = 0, rb = 0;
    size_t na = DecodeRune(a, i, &ra);
    size_t nb = DecodeRune(b, j, &rb);
    if (na == 0 || nb == 0) {  // invalid bytes match only themselves
      if (na != nb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ra != rb && LowerRune(ra) != LowerRune(rb) && UpperRune(ra) != UpperRune(rb)) return false;
    i += na, j += nb;
  }
  return i == a.size() && j == b.size();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          } else if (r <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          }
          out += buf;
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string FormatFrac(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  while (static_cast<int>(digits.size()) <= prec) digits.insert(digits.begin(), '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}
}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const Error bad(ErrorKind::kInvalidInput, "invalid duration " + Quote(text));
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    int64_t n = 0;
    size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (n > (kMax - 9) / 10) return bad;
      n = n * 10 + (text[i] - '0');
    }
    if (i == start) return bad;
    start = i;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    const std::string_view unit = text.substr(start, i - start);
    int64_t scale = 0;
    if (unit == "h") {
      scale = 3600'000'000'000LL;
    } else if (unit == "m") {
      scale = 60'000'000'000LL;
    } else if (unit == "s") {
      scale = 1'000'000'000LL;
    } else if (unit == "ms") {
      scale = 1'000'000LL;
    } else if (unit == "us") {
      scale = 1'000LL;
    } else if (unit == "ns") {
      scale = 1;
    } else {
      return bad;
    }
    if (n > (kMax - total) / scale) return bad;
    total += n * scale;
  }
  return std::chrono::nanoseconds(total);
}

std::string FormatDuration(long long nanoseconds) {
  if (nanoseconds == 0) return "0s";
  bool neg = nanoseconds < 0;
  uint64_t u =
      neg ? static_cast<uint64_t>(-(nanoseconds + 1)) + 1 : static_cast<uint64_t>(nanoseconds);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFrac(u, 3) + "\xC2\xB5s";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t hours = secs / 3600;
    uint64_t mins = (secs / 60) % 60;
    uint64_t s = secs % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += FormatFrac(s * 1000000000ULL + frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Status ParseTimings(std::string_view text,
                    const std::function<bool(std::string_view, std::chrono::milliseconds)>& set) {
  if (TrimSpace(text).empty()) return Ok();
  for (const auto& item : Split(text, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return Error("invalid timing " + Quote(item));
    std::string name = TrimSpace(item.substr(0, eq));
    auto parsed = ParseDuration(TrimSpace(item.substr(eq + 1)));
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        parsed.ok() ? *parsed : std::chrono::nanoseconds(0));
    if (d.count() <= 0 || d > std::chrono::hours(24) || !set(name, d)) {
      return Error("invalid timing " + Quote(item));
    }
  }
  return Ok();
}

}  // namespace zelkaro::base
