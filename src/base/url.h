// URLs of broker endpoints: scheme://[userinfo@]host[:port]/path[?query][#fragment].
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// "https://" + the URL's host (and port) + path: a broker's HTTPS interface beside its WebSocket
// URL. kInvalidInput when the URL does not parse or names no host.
Result<std::string> HttpsUrlOnHost(std::string_view url, std::string_view path);

// Percent-escapes a path segment set for a URL path.
std::string EscapePath(std::string_view path);
// Percent-escapes a host as the URL form writes it: unreserved and sub-delimiter characters,
// ":[]<>\"" and bytes above 0x7f stay.
std::string EscapeHost(std::string_view host);
// Decodes %XX escapes (and '+' as a space in query components when plus_is_space). A '%' not
// followed by two hexadecimal digits is an error (kInvalidInput, "invalid URL escape %q").
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Query parameters: each key with its values in the order they were written.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Escapes a query component: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte becomes %XX.
std::string QueryEscape(std::string_view s);
// Reads "k=v&k2=v2" (keys and values percent-decoded, "+" as a space). Pairs that do not decode
// or that hold a ";" are left out.
QueryValues ParseQuery(std::string_view raw_query);
// "k=v&..." with the keys in sorted order and the values of a key in their order, both escaped
// with QueryEscape.
std::string EncodeQuery(const QueryValues& values);

}  // namespace zelkaro::base
