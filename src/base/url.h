// URLs of broker endpoints: scheme://[userinfo@]host[:port]/path[?query][#fragment].
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkaro::base {

struct Url {
  std::string scheme;     // lower case
  std::string userinfo;   // as written
  std::string host;       // host with port; IPv6 literals keep their brackets
  std::string path;       // decoded
  std::string raw_query;  // without "?"
  std::string fragment;   // decoded, without "#"

  // Host without port or brackets.
  std::string Hostname() const;
  // Port digits, or empty.
  std::string Port() const;
  // The path with the characters escaped that the URL syntax requires.
  std::string EscapedPath() const;
  // Escaped path (or "/") plus "?query" when present: the HTTP request target.
  std::string RequestTarget() const;
  // The standard text form.
  std::string String() const;
};

// Parses an absolute or relative URL. Errors have kind kInvalidInput.
Result<Url> ParseUrl(std::string_view text);

// Percent-escapes a path segment set for a URL path.
std::string EscapePath(std::string_view path);
// Percent-escapes a host as the URL form writes it: unreserved and sub-delimiter characters,
// ":[]<>\"" and bytes above 0x7f stay.
std::string EscapeHost(std::string_view host);
// Decodes %XX escapes (and '+' as a space in query components when plus_is_space). A '%' not
// followed by two hexadecimal digits is an error (kInvalidInput, "invalid URL escape %q").
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace zelkaro::base
