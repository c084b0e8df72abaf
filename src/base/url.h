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

}  // namespace zelkaro::base
