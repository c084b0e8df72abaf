#include "base/json.h"

#include <algorithm>
#include <sstream>

#include "base/strings.h"

namespace zelkaro::base::json {

namespace {
// Deeper documents are refused before parsing: writing one back out (raw members) would recurse
// once per level.
constexpr int kMaxDepth = 512;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Error TooDeepError() { return Error(ErrorKind::kInvalidInput, "invalid JSON: nesting too deep"); }
}  // namespace

Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return TooDeepError();
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.NNN] " tag.
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
      msg = msg.substr(pos + 2);
    }
    return Error(ErrorKind::kInvalidInput, "invalid JSON: " + msg);
  } catch (const std::exception& e) {
    return Error(ErrorKind::kInvalidInput, std::string("invalid JSON: ") + e.what());
  }
}

Result<Json> ParseFirstValue(std::string_view text) {
  if (TooDeep(text)) return TooDeepError();
  try {
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
      msg = msg.substr(pos + 2);
    }
    return Error(ErrorKind::kInvalidInput, "invalid JSON: " + msg);
  }
}

std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json SortedObject(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

namespace detail {

Json RawToJson(const RawJson& raw) {
  if (raw.empty()) return Json(nullptr);
  auto parsed = Parse(raw.text);
  if (!parsed.ok()) return Json(nullptr);
  return *parsed;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number " + v.dump();
  }
}

Error TypeError(const Json& v, const std::string& path, const char* target) {
  std::string text = "json: cannot unmarshal " + TypeName(v) + " into ";
  text += path.empty() ? std::string("value") : "field " + path;
  text += std::string(" of type ") + target;
  return Error(ErrorKind::kInvalidInput, text);
}

Error UnknownField(const std::string& key) {
  return Error(ErrorKind::kInvalidInput, "json: unknown field " + Quote(key));
}

std::string JoinPath(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

const Json* Reader::Lookup(const char* key) {
  // The last key in the input that equals the field name without regard to case wins.
  const Json* found = nullptr;
  size_t i = 0;
  for (auto it = obj_.begin(); it != obj_.end(); ++it, ++i) {
    if (EqualFold(it.key(), key)) {
      used_[i] = true;
      found = &it.value();
    }
  }
  return found;
}

Status Reader::Finish() const {
  if (err_) return *err_;
  if (opts_.strict) {
    size_t i = 0;
    for (auto it = obj_.begin(); it != obj_.end(); ++it, ++i) {
      if (!used_[i]) return UnknownField(it.key());
    }
  }
  return Ok();
}

}  // namespace detail
}  // namespace zelkaro::base::json
