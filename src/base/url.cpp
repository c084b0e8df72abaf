#include "base/url.h"

#include "base/encoding.h"
#include "base/strings.h"

namespace zelkaro::base {
namespace {

Error UrlError(std::string_view text, const std::string& why) {
  return Error(ErrorKind::kInvalidInput, "parse " + Quote(text) + ": " + why);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::string> Unescape(std::string_view s, std::string_view whole) {
  auto out = PercentDecode(s, false);
  if (!out.ok()) return UrlError(whole, out.error().Text());
  return out;
}

// Percent-escapes every byte that keep does not accept.
template <class Keep>
std::string Escape(std::string_view s, Keep keep) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool KeepInPath(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(ErrorKind::kInvalidInput, "invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) { return Escape(path, KeepInPath); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += '+';
    } else {
      out += Escape(std::string_view(&c, 1), [](char k) {
        return IsAlpha(k) || IsDigit(k) || k == '-' || k == '_' || k == '.' || k == '~';
      });
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) continue;
    out[*key].push_back(*value);
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: sorted by key
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string EscapeHost(std::string_view host) {
  return Escape(host, [](char c) {
    return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
           std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
  });
}

std::string Url::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    auto end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    auto end = host.find(']');
    if (end == std::string::npos) return "";
    start = end + 1;
  }
  auto colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string Url::EscapedPath() const { return EscapePath(path); }

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : EscapedPath();
  if (!raw_query.empty()) t += "?" + raw_query;
  return t;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // "scheme:rest" without a host keeps that form: "//" would turn the rest into a host.
  const bool opaque =
      !scheme.empty() && host.empty() && userinfo.empty() && !path.empty() && path[0] != '/';
  if (!opaque && (!scheme.empty() || !host.empty() || !userinfo.empty())) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
  if (out.empty() || out == scheme + ":") {
    // A path that would read as an authority ("//...") gets an empty one before it; a relative
    // path whose first segment holds a colon would read as a scheme.
    if (p.starts_with("//")) out += "//";
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
  }
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return UrlError(text, "invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), text);
    if (!frag.ok()) return frag.error();
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return UrlError(text, "missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      auto end = authority.find(']');
      if (end == std::string_view::npos) return UrlError(text, "missing ']' in host");
      std::string_view after = authority.substr(end + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return UrlError(text, "invalid port " + Quote(after) + " after host");
        }
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (authority.substr(0, colon).find(':') != std::string_view::npos) {
        return UrlError(text, "invalid port " + Quote(authority.substr(colon)) + " after host");
      }
    }
    for (char c : port) {
      if (!IsDigit(c)) {
        return UrlError(text, "invalid port " + Quote(":" + std::string(port)) + " after host");
      }
    }
    for (char c : authority) {
      if (c == ' ' || c == '%' || c == '\\')
        return UrlError(text, "invalid character in host name");
    }
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // Opaque form ("mailto:x"): kept as path.
  }
  auto path = Unescape(rest, text);
  if (!path.ok()) return path.error();
  u.path = *path;
  return u;
}

Result<std::string> HttpsUrlOnHost(std::string_view url, std::string_view path) {
  ZK_ASSIGN_OR_RETURN(Url parsed, ParseUrl(url));
  if (parsed.host.empty()) return Error(ErrorKind::kInvalidInput, "broker URL has no host");
  return "https://" + parsed.host + std::string(path);
}

}  // namespace zelkaro::base
