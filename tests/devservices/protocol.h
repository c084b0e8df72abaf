// zelkaro-devservices: the service registry's records and the control protocol's requests (see
// platform/devservices.h for the wire form). Requests come from a socket: every field is checked
// here before the supervisor acts on it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zelkaro::devservices {

using base::json::Json;

// What a service runs and how it is described.
struct Definition {
  std::string program;  // absolute path
  std::vector<std::string> args;
  std::string display_name;
  std::string description;
  bool automatic_start = false;  // started when the supervisor starts

  bool operator==(const Definition&) const = default;
};

using Registry = std::map<std::string, Definition>;

// Operations of the control protocol.
enum class Op { kOpen, kQuery, kConfig, kStart, kStop, kDelete, kCreate, kChange, kList };

struct Request {
  Op op = Op::kList;
  std::string name;       // every op but list
  Definition definition;  // create and change
};

// 1 to 80 characters out of letters, digits and "._-@".
bool ValidName(std::string_view name);

// Parses and checks one request line. Errors (all "invalid request: ..."):
//   not a JSON object; "op" missing; "op" must be a string; unknown op "X"; unknown field "X"
//   (also a definition field with an op that takes none); "name" missing; invalid service
//   name "X"; "program" missing; "program" must be an absolute path; "args" must be an array
//   of strings; "X" must be a string; "X" must not contain NUL; "automatic_start" must be a
//   boolean.
base::Result<Request> ParseRequest(std::string_view line);

// The definition's members as an object: program, args, display_name, description,
// automatic_start.
Json DefinitionJson(const Definition& d);

// The registry file: {"services":{"<name>":{definition}}}, and back (the same checks as requests).
std::string RegistryText(const Registry& registry);
base::Result<Registry> ParseRegistry(std::string_view text);

// Answers: {"ok":true} plus members, or {"ok":false,"kind":K,"error":T} where K comes from the
// error's kind (kNotExist: "not_exist", kExist: "exist", else "generic").
std::string OkAnswer(const Json& members = Json::object());
std::string ErrorAnswer(const base::Error& error);

}  // namespace zelkaro::devservices
