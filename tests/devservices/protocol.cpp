#include "protocol.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace zelkaro::devservices {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

constexpr std::array<std::pair<std::string_view, Op>, 9> kOps = {{
    {"open", Op::kOpen},
    {"query", Op::kQuery},
    {"config", Op::kConfig},
    {"start", Op::kStart},
    {"stop", Op::kStop},
    {"delete", Op::kDelete},
    {"create", Op::kCreate},
    {"change", Op::kChange},
    {"list", Op::kList},
}};

constexpr std::array<std::string_view, 5> kDefinitionFields = {"program", "args", "display_name",
                                                               "description", "automatic_start"};

Error invalid(const std::string& what) {
  return Error(ErrorKind::kInvalidInput, "invalid request: " + what);
}

std::string q(std::string_view s) { return base::Quote(s); }

Status text(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (!it->is_string()) return invalid(q(key) + " must be a string");
  std::string v = it->get<std::string>();
  if (v.find('\0') != std::string::npos) return invalid(q(key) + " must not contain NUL");
  *out = std::move(v);
  return base::Ok();
}

// The definition members of obj (other members are the caller's business).
Result<Definition> definitionFrom(const Json& obj) {
  Definition d;
  if (obj.find("program") == obj.end()) return invalid(q("program") + " missing");
  ZK_RETURN_IF_ERROR(text(obj, "program", &d.program));
  if (!base::StartsWith(d.program, "/")) return invalid(q("program") + " must be an absolute path");
  if (auto it = obj.find("args"); it != obj.end()) {
    if (!it->is_array()) return invalid(q("args") + " must be an array of strings");
    for (const Json& a : *it) {
      if (!a.is_string()) return invalid(q("args") + " must be an array of strings");
      std::string v = a.get<std::string>();
      if (v.find('\0') != std::string::npos) return invalid(q("args") + " must not contain NUL");
      d.args.push_back(std::move(v));
    }
  }
  ZK_RETURN_IF_ERROR(text(obj, "display_name", &d.display_name));
  ZK_RETURN_IF_ERROR(text(obj, "description", &d.description));
  if (auto it = obj.find("automatic_start"); it != obj.end()) {
    if (!it->is_boolean()) return invalid(q("automatic_start") + " must be a boolean");
    d.automatic_start = it->get<bool>();
  }
  return d;
}

bool isDefinitionField(std::string_view key) {
  for (auto f : kDefinitionFields) {
    if (f == key) return true;
  }
  return false;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Result<Request> ParseRequest(std::string_view line) {
  auto parsed = base::json::Parse(line);
  if (!parsed.ok() || !parsed->is_object()) return invalid("not a JSON object");
  const Json& obj = *parsed;

  auto op = obj.find("op");
  if (op == obj.end()) return invalid(q("op") + " missing");
  if (!op->is_string()) return invalid(q("op") + " must be a string");
  Request r;
  const std::string op_text = op->get<std::string>();
  bool known = false;
  for (const auto& [text_of_op, value] : kOps) {
    if (text_of_op == op_text) {
      r.op = value;
      known = true;
    }
  }
  if (!known) return invalid("unknown op " + q(op_text));
  const bool with_definition = r.op == Op::kCreate || r.op == Op::kChange;
  const bool with_name = r.op != Op::kList;

  for (const auto& [key, value] : obj.items()) {
    bool allowed =
        key == "op" || (with_name && key == "name") || (with_definition && isDefinitionField(key));
    if (!allowed) return invalid("unknown field " + q(key));
  }
  if (with_name) {
    auto name = obj.find("name");
    if (name == obj.end()) return invalid(q("name") + " missing");
    if (!name->is_string() || !ValidName(name->get<std::string>())) {
      return invalid("invalid service name " +
                     q(name->is_string() ? name->get<std::string>() : base::json::Dump(*name)));
    }
    r.name = name->get<std::string>();
  }
  if (with_definition) {
    ZK_ASSIGN_OR_RETURN(r.definition, definitionFrom(obj));
  }
  return r;
}

Json DefinitionJson(const Definition& d) {
  Json j = Json::object();
  j["program"] = d.program;
  j["args"] = d.args;
  j["display_name"] = d.display_name;
  j["description"] = d.description;
  j["automatic_start"] = d.automatic_start;
  return j;
}

std::string RegistryText(const Registry& registry) {
  Json services = Json::object();
  for (const auto& [name, d] : registry) services[name] = DefinitionJson(d);
  Json root = Json::object();
  root["services"] = std::move(services);
  return base::json::Dump(root, 2) + "\n";
}

Result<Registry> ParseRegistry(std::string_view file_text) {
  auto parsed = base::json::Parse(file_text);
  if (!parsed.ok()) return parsed.error();
  auto services = parsed->find("services");
  if (!parsed->is_object() || services == parsed->end() || !services->is_object()) {
    return Error(ErrorKind::kInvalidInput, "no \"services\" object");
  }
  Registry registry;
  for (const auto& [name, value] : services->items()) {
    if (!ValidName(name)) return Error(ErrorKind::kInvalidInput, "invalid service name " + q(name));
    if (!value.is_object())
      return Error(ErrorKind::kInvalidInput, "service " + name + ": not an object");
    for (const auto& [key, member] : value.items()) {
      if (!isDefinitionField(key)) {
        return Error(ErrorKind::kInvalidInput, "service " + name + ": unknown field " + q(key));
      }
    }
    auto d = definitionFrom(value);
    if (!d.ok()) return Error::Wrap("service " + name, d.error());
    registry[name] = std::move(*d);
  }
  return registry;
}

std::string OkAnswer(const Json& members) {
  Json a = Json::object();
  a["ok"] = true;
  for (const auto& [key, value] : members.items()) a[key] = value;
  return base::json::Dump(a);
}

std::string ErrorAnswer(const Error& error) {
  Json a = Json::object();
  a["ok"] = false;
  a["kind"] = error.Is(ErrorKind::kNotExist) ? "not_exist"
              : error.Is(ErrorKind::kExist)  ? "exist"
                                             : "generic";
  a["error"] = error.Text();
  return base::json::Dump(a);
}

}  // namespace zelkaro::devservices
