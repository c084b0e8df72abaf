// JSON records: declared field order on output, omit-when-empty, keys matched without regard
// to case on input, an optional strict mode that refuses unknown keys, raw JSON members and exact
// 64-bit integers.
//
// A record declares its fields once:
//   struct Server {
//     std::string Address; uint16_t Port = 0;
//     template <class V> void Fields(V& v) {
//       v("address", Address);
//       v("port", Port, json::kOmitEmpty);
//     }
//   };
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::base::json {

using Json = nlohmann::ordered_json;

inline constexpr unsigned kOmitEmpty = 1;

// A member kept as JSON text (compact); empty when absent.
struct RawJson {
  std::string text;
  RawJson() = default;
  explicit RawJson(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// Parses one JSON text (exactly one value, white space around it allowed) in time linear in its
// length. Members keep their input order; a repeated key keeps its first position and its last
// value. Documents nested more than 512 levels deep, or with more than 100,000 members in one
// object or array, are refused (kInvalidInput).
Result<Json> Parse(std::string_view text);
// Parses the first JSON value of text; what follows it is not read.
Result<Json> ParseFirstValue(std::string_view text);
// Serialises; invalid UTF-8 in strings becomes U+FFFD. indent < 0 gives the compact form.
std::string Dump(const Json& value, int indent = -1);
// The compact text of an object whose last member is `key` with raw (compact JSON text, as
// Marshal writes it) as its value, from the object's text without that member or with it
// written as null. Spares parsing raw into a tree only to write it out again.
std::string WithLastMember(std::string text, std::string_view key, const RawJson& raw);

namespace detail {
struct DetectVisitor {
  template <class T>
  void operator()(const char*, T&, unsigned = 0) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::DetectVisitor& v) {
  t.Fields(v);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ----- writing -----

template <class T>
Json ToJson(const T& value);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();  // the zero time means "not set"
  } else {
    return false;  // records are never omitted
  }
}

namespace detail {
class Writer {
 public:
  explicit Writer(Json& out) : out_(out) {}
  template <class T>
  void operator()(const char* key, T& value, unsigned opts = 0) {
    if ((opts & kOmitEmpty) && IsEmptyValue(value)) return;
    out_[key] = ToJson(value);
  }

 private:
  Json& out_;
};
Json RawToJson(const RawJson& raw);
}  // namespace detail

template <class T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(value.Format());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return detail::RawToJson(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& item : value) arr.push_back(ToJson(item));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Json obj = Json::object();  // std::map iterates in ascending key order, keys are unique
    auto& members = obj.template get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (const auto& [k, v] : value) members.emplace_back(k, ToJson(v));
    return obj;
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToJson(*value) : Json(nullptr);
  } else {
    static_assert(Record<T>, "type has no JSON form");
    Json obj = Json::object();
    detail::Writer w(obj);
    const_cast<T&>(value).Fields(w);  // Fields only reads through the writer
    return obj;
  }
}

template <class T>
std::string Marshal(const T& value) {
  return Dump(ToJson(value));
}
template <class T>
std::string MarshalIndent(const T& value, int indent) {
  return Dump(ToJson(value), indent);
}

// ----- reading -----

struct ReadOptions {
  bool strict = false;  // refuse keys the record does not declare
};

template <class T>
Status FromJson(const Json& in, T& out, const ReadOptions& opts = {}, const std::string& path = "");

namespace detail {
std::string TypeName(const Json& v);
Error TypeError(const Json& v, const std::string& path, const char* target);
Error UnknownField(const std::string& key);
std::string JoinPath(const std::string& path, const char* key);

template <class T>
const char* TargetName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (IsVector<T>::value)
    return "array";
  else
    return "object";
}

class Reader {
 public:
  Reader(const Json& obj, const ReadOptions& opts, const std::string& path)
      : obj_(obj), opts_(opts), path_(path), used_(obj.size(), false) {}
  template <class T>
  void operator()(const char* key, T& value, unsigned = 0) {
    if (err_) return;
    const Json* v = Lookup(key);
    if (v == nullptr) return;
    Status st = FromJson(*v, value, opts_, JoinPath(path_, key));
    if (!st.ok()) err_ = st.error();
  }
  Status Finish() const;

 private:
  const Json* Lookup(const char* key);
  const Json& obj_;
  const ReadOptions& opts_;
  std::string path_;
  std::vector<bool> used_;
  std::optional<Error> err_;
};
}  // namespace detail

template <class T>
Status FromJson(const Json& in, T& out, const ReadOptions& opts, const std::string& path) {
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = Dump(in);
    return Ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = in;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    ZK_RETURN_IF_ERROR(FromJson(in, v, opts, path));
    out = std::move(v);
    return Ok();
  } else {
    if (in.is_null()) return Ok();  // null leaves the value as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return detail::TypeError(in, path, "string");
      out = in.template get<std::string>();
      return Ok();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_boolean()) return detail::TypeError(in, path, "bool");
      out = in.template get<bool>();
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      if (in.is_number_unsigned()) {
        uint64_t u = in.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return detail::TypeError(in, path, detail::TargetName<T>());
        }
        out = static_cast<T>(u);
        return Ok();
      }
      if (in.is_number_integer()) {
        int64_t s = in.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0 ||
              static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return detail::TypeError(in, path, detail::TargetName<T>());
          }
        } else {
          if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            return detail::TypeError(in, path, detail::TargetName<T>());
          }
        }
        out = static_cast<T>(s);
        return Ok();
      }
      return detail::TypeError(in, path, detail::TargetName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return detail::TypeError(in, path, "float64");
      out = in.template get<T>();
      return Ok();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!in.is_string()) return detail::TypeError(in, path, "Time");
      auto t = Time::Parse(in.template get<std::string>());
      if (!t.ok()) return t.error();
      out = *t;
      return Ok();
    } else if constexpr (IsVector<T>::value) {
      if (!in.is_array()) return detail::TypeError(in, path, "array");
      T result;
      result.reserve(in.size());
      for (const auto& item : in) {
        typename T::value_type v{};
        ZK_RETURN_IF_ERROR(FromJson(item, v, opts, path));
        result.push_back(std::move(v));
      }
      out = std::move(result);
      return Ok();
    } else if constexpr (IsStringMap<T>::value) {
      if (!in.is_object()) return detail::TypeError(in, path, "object");
      T result;
      for (const auto& [k, item] : in.items()) {
        typename T::mapped_type v{};
        ZK_RETURN_IF_ERROR(FromJson(item, v, opts, detail::JoinPath(path, k.c_str())));
        result[k] = std::move(v);
      }
      out = std::move(result);
      return Ok();
    } else {
      static_assert(Record<T>, "type has no JSON form");
      if (!in.is_object()) return detail::TypeError(in, path, "object");
      detail::Reader r(in, opts, path);
      out.Fields(r);
      return r.Finish();
    }
  }
}

// Parses text holding exactly one JSON value into a record.
template <class T>
Status Unmarshal(std::string_view text, T& out, const ReadOptions& opts = {}) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  return FromJson(*parsed, out, opts);
}

// A JSON object with its keys in ascending order (for values built from key/value maps).
Json SortedObject(const Json& object);

}  // namespace zelkaro::base::json
