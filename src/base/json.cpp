#include "base/json.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/strings.h"

namespace zelkaro::base::json {

namespace {
// Bounds on what one document may hold. Deeper documents would recurse once per level when
// written back out (raw members); wider ones only cost memory, which the width bound caps.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxWidth = 100000;

// The i-th member (the member container's own operator[] takes a key).
template <class Members>
auto& At(Members& members, size_t i) {
  return *(members.begin() + static_cast<std::ptrdiff_t>(i));
}

// Objects up to this size find duplicate keys by a scan; larger ones through a hash index.
constexpr size_t kScanLimit = 16;

std::string LibraryMessage(const std::exception& e) {
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.NNN] " tag.
  if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
    msg = msg.substr(pos + 2);
  }
  return msg;
}

// Builds the document while the library's parser reads it, in time linear in the input: members
// are appended in input order, a repeated key replaces the earlier member's value in place (as
// the library's own reader does), and duplicates are found through a hash index once an object
// grows past a few members.
class Builder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  explicit Builder(Json& root) : root_(root) {}

  bool null() { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(Json(v)) != nullptr; }
  bool string(string_t& v) { return Put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return Fail("invalid JSON: unexpected binary value"); }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return Fail("invalid JSON: " + LibraryMessage(ex));
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  using Members = Json::object_t;  // a vector of (key, value) pairs in insertion order

  // Hash and equality of member positions, by their keys.
  struct KeyHash {
    const Members* members;
    size_t operator()(size_t i) const { return std::hash<std::string>()(At(*members, i).first); }
  };
  struct KeyEqual {
    const Members* members;
    bool operator()(size_t a, size_t b) const {
      return At(*members, a).first == At(*members, b).first;
    }
  };
  using KeyIndex = std::unordered_set<size_t, KeyHash, KeyEqual>;

  struct Frame {
    Json* value;
    string_t key;                     // objects: the key of the member being read
    std::unique_ptr<KeyIndex> index;  // objects past kScanLimit members
  };

  bool Fail(std::string text) {
    if (!error_) error_ = Error(ErrorKind::kInvalidInput, std::move(text));
    return false;
  }

  // Places a value at the current position and returns where it now lives.
  Json* Put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto& items = top.value->get_ref<Json::array_t&>();
      if (items.size() >= kMaxWidth) return TooWide();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = top.value->get_ref<Members&>();
    if (members.size() < kScanLimit) {
      for (auto& m : members) {
        if (m.first == top.key) {
          m.second = std::move(value);
          return &m.second;
        }
      }
    }
    if (members.size() >= kMaxWidth) return TooWide();
    members.emplace_back(std::move(top.key), std::move(value));
    const size_t added = members.size() - 1;
    if (members.size() > kScanLimit) {
      if (!top.index) {
        top.index = std::make_unique<KeyIndex>(0, KeyHash{&members}, KeyEqual{&members});
        for (size_t i = 0; i < added; ++i) top.index->insert(i);
      }
      auto [at, inserted] = top.index->insert(added);
      if (!inserted) {
        At(members, *at).second = std::move(members.back().second);
        members.pop_back();
        return &At(members, *at).second;
      }
    }
    return &members.back().second;
  }

  Json* TooWide() {
    Fail("invalid JSON: more than " + std::to_string(kMaxWidth) +
         " members in one object or array");
    return nullptr;
  }

  bool Open(Json container) {
    if (stack_.size() >= kMaxDepth) return Fail("invalid JSON: nesting too deep");
    Json* at = Put(std::move(container));
    if (at == nullptr) return false;
    stack_.push_back(Frame{at, {}, nullptr});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

Result<Json> ParseWith(std::string_view text, bool whole) {
  Json root;
  Builder builder(root);
  try {
    bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                        /*strict=*/whole);
    if (!ok) {
      if (builder.error()) return *builder.error();
      return Error(ErrorKind::kInvalidInput, "invalid JSON");
    }
  } catch (const std::exception& e) {
    if (builder.error()) return *builder.error();
    return Error(ErrorKind::kInvalidInput, "invalid JSON: " + LibraryMessage(e));
  }
  return root;
}
}  // namespace

Result<Json> Parse(std::string_view text) { return ParseWith(text, true); }

Result<Json> ParseFirstValue(std::string_view text) { return ParseWith(text, false); }

std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string WithLastMember(std::string text, std::string_view key, const RawJson& raw) {
  if (raw.empty() || !text.ends_with('}')) return text;
  const std::string member = "\"" + std::string(key) + "\":";
  if (text.ends_with(member + "null}")) {
    text.resize(text.size() - std::string_view("null}").size());
  } else {
    text.pop_back();
    if (text != "{") text += ',';
    text += member;
  }
  text += raw.text;
  text += '}';
  return text;
}

Json SortedObject(const Json& object) {
  if (!object.is_object()) return object;
  const auto& members = object.get_ref<const Json::object_t&>();
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return At(members, a).first < At(members, b).first; });
  Json out = Json::object();
  auto& sorted = out.get_ref<Json::object_t&>();
  sorted.reserve(members.size());
  for (size_t i : order) sorted.emplace_back(At(members, i).first, At(members, i).second);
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
