// Small text helpers used across modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelkaro::base {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII letters only
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Double-quoted text with backslash escapes for quotes, backslashes, control characters and
// invalid UTF-8 bytes; printable UTF-8 is kept as it is. This is the "%q" form of log messages.
std::string Quote(std::string_view s);

// Duration text such as "1.2s", "1m0.3s", "250ms", "0s".
std::string FormatDuration(long long nanoseconds);

}  // namespace zelkaro::base
