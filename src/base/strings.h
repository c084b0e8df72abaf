// Small text helpers used across modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkaro::base {

// Text is UTF-8; bytes that are not valid UTF-8 are kept as they are and match only themselves.
// Trims white space as Unicode defines it (ASCII blanks, U+0085, U+00A0, U+2000..U+200A, ...).
std::string TrimSpace(std::string_view s);
// Unicode simple case mappings (one code point to one code point).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when the texts match rune by rune with the case mappings above.
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decodes the UTF-8 sequence at s[i]: its length, or 0 when it is not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Double-quoted text with backslash escapes for quotes, backslashes, control characters and
// invalid UTF-8 bytes; printable UTF-8 is kept as it is. This is the "%q" form of log messages.
std::string Quote(std::string_view s);

// Duration text such as "1.2s", "1m0.3s", "250ms", "0s".
std::string FormatDuration(long long nanoseconds);
// Parses a duration written as whole numbers with units, such as "720h", "1h30m", "90s",
// "1500ms" (units h, m, s, ms, us, ns); "0" is zero. Signs, fractions and values beyond 290
// years are refused (kInvalidInput, "invalid duration %q").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Parses development timing settings, "name=duration,name=duration" (each duration above zero
// and at most a day), handing each to set, which returns false for a name it does not know. Any
// fault gives "invalid timing <item quoted>". Empty text sets nothing.
Status ParseTimings(
    std::string_view text,
    const std::function<bool(std::string_view name, std::chrono::milliseconds)>& set);

}  // namespace zelkaro::base
