#include "pki/pem.h"

#include "base/encoding.h"

namespace zelkaro::pki {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line without its terminator; advances text past the line feed.
std::string_view TakeLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a block whose BEGIN line starts at the front of text.
std::optional<PemBlock> ParseAt(std::string_view text, std::string_view* rest) {
  std::string_view line = TakeLine(text);
  line.remove_prefix(kBegin.size());  // the caller found the marker at the front
  line = TrimRight(line);
  if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  std::string type(line.substr(0, line.size() - kDashes.size()));

  // Optional headers: "Name: value" lines up to an empty line.
  std::string_view probe = text;
  std::string_view first = TakeLine(probe);
  if (first.find(':') != std::string_view::npos) {
    text = probe;
    for (;;) {
      if (text.empty()) return std::nullopt;
      std::string_view h = TrimRight(TakeLine(text));
      if (h.empty()) break;
      if (h.find(':') == std::string_view::npos && h.front() != ' ' && h.front() != '\t') {
        return std::nullopt;
      }
    }
  }

  std::string body;
  for (;;) {
    if (text.empty()) {
      base::Wipe(body);
      return std::nullopt;
    }
    std::string_view l = TakeLine(text);
    std::string_view t = TrimRight(l);
    if (t.substr(0, kEnd.size()) == kEnd) {
      std::string_view end_type = t.substr(kEnd.size());
      if (end_type.size() < kDashes.size() ||
          end_type.substr(end_type.size() - kDashes.size()) != kDashes ||
          end_type.substr(0, end_type.size() - kDashes.size()) != type) {
        base::Wipe(body);
        return std::nullopt;
      }
      break;
    }
    for (char c : t) {
      if (!IsSpace(c)) body += c;
    }
  }
  auto decoded = base::Base64Decode(body);
  base::Wipe(body);
  if (!decoded.ok()) return std::nullopt;
  if (rest != nullptr) *rest = text;
  return PemBlock{std::move(type), std::move(decoded).value()};
}

}  // namespace

std::optional<PemBlock> DecodePemBlock(std::string_view text, std::string_view* rest) {
  size_t pos = 0;
  for (;;) {
    pos = text.find(kBegin, pos);
    if (pos == std::string_view::npos) break;
    // A BEGIN line must start a line.
    if (pos == 0 || text[pos - 1] == '\n') {
      auto block = ParseAt(text.substr(pos), rest);
      if (block) return block;
    }
    pos += kBegin.size();
  }
  if (rest != nullptr) *rest = std::string_view();
  return std::nullopt;
}

std::vector<PemBlock> DecodePemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  while (auto block = DecodePemBlock(text, &text)) out.push_back(std::move(*block));
  return out;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += kBegin;
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += kEnd;
  out += type;
  out += "-----\n";
  base::Wipe(b64);
  return out;
}

}  // namespace zelkaro::pki
