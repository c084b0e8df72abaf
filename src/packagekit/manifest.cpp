#include "packagekit/manifest.h"

#include <set>

#include "base/strings.h"
#include "base/winpath.h"
#include "platform/system.h"

namespace zelkaro::packagekit {
namespace {

using base::Error;
using base::ErrorKind;
using base::Status;
using base::json::Json;

Error Invalid(std::string text) { return Error(ErrorKind::kInvalidInput, std::move(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsDigit(c) || IsLower(c) || (c >= 'A' && c <= 'Z'); }
bool IsAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Consumes "0" or [1-9][0-9]* at s[i]; false when there is neither.
bool TakeNumber(std::string_view s, size_t& i) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  if (s[i++] == '0') return true;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return true;
}

// Ordering of two digit strings by their value, whatever their length.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The minimum version of a constraint: surrounding white space removed, one leading ">="
// removed, surrounding white space removed again.
std::string MinimumVersion(std::string_view constraint) {
  std::string v = base::TrimSpace(constraint);
  std::string_view rest = v;
  if (rest.starts_with(">=")) rest.remove_prefix(2);
  return base::TrimSpace(rest);
}

bool ValidMinimumVersion(std::string_view constraint) {
  if (!base::TrimSpace(constraint).starts_with(">=")) return false;
  std::string_view rest = constraint;
  if (rest.starts_with(">=")) rest.remove_prefix(2);
  return IsValidVersion(base::TrimSpace(rest));
}

std::string ToBackslashes(std::string_view s) { return base::ReplaceAll(s, "/", "\\"); }

// The form check of one declared file; true when the entry is refused.
bool UnsafeFile(const std::string& entry, std::set<std::string>& seen) {
  std::string clean = PackageEntryName(entry);
  return clean == "." || clean == ".." || entry != clean ||
         base::winpath::IsAbs(ToBackslashes(entry)) || clean.starts_with("../") ||
         clean.find(':') != std::string::npos || !seen.insert(clean).second;
}

// The extension of the last element of a cleaned (backslash) path, with its dot.
std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '\\') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

Status ValidateCommand(const std::string& name, const Command& c,
                       const std::vector<std::string>& platforms) {
  const std::string q = base::Quote(name);
  bool powershell = c.Runtime == kRuntimePowerShell;
  if (!IsValidName(name) || !(powershell || c.Runtime == kRuntimeShell) || c.TimeoutSeconds < 1 ||
      c.TimeoutSeconds > kMaxTimeoutSeconds) {
    return Invalid("invalid command " + q);
  }
  std::string entry = CleanPackagePath(c.Entrypoint);
  if (UnsafePackagePath(entry)) return Invalid("unsafe entrypoint for " + q);
  if (!c.InputSchema || !c.OutputSchema) {
    return Invalid("command " + q + " requires inline input and output schemas");
  }
  if (base::ToLower(Extension(entry)) != (powershell ? ".ps1" : ".sh")) {
    return Invalid("command " + q + " runtime and entrypoint extension differ");
  }
  for (const auto& p : platforms) {
    if (p.starts_with("windows-") != powershell) {
      return Invalid("command " + q + " runtime is incompatible with platform " + p);
    }
  }
  if (!powershell && (c.RunAsCredential || c.OptionalRunAsCredential)) {
    return Invalid("command " + q + " shell runtime cannot use a Windows run-as credential");
  }
  if (c.RunAsCredential && c.OptionalRunAsCredential) {
    return Invalid("command " + q + " cannot require and optionally use a run-as credential");
  }
  if ((c.RunAsCredential || c.OptionalRunAsCredential) && c.CredentialScopes.empty()) {
    return Invalid("command " + q + " runs as a credential but declares no credential scope");
  }
  return base::Ok();
}

// Text form of a "required" entry: a string as it is, anything else as compact JSON.
std::string TextForm(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Nested objects of a schema with their keys in ascending order, at every depth.
Json Sorted(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Sorted(item));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = base::json::SortedObject(v);
  for (auto& [key, item] : out.items()) item = Sorted(item);
  return out;
}

void SortSchema(std::optional<SchemaObject>& schema) {
  if (!schema) return;
  for (auto& [key, value] : *schema) value = Sorted(value);
}

}  // namespace

std::string CleanPackagePath(std::string_view path) {
  return base::winpath::Clean(ToBackslashes(path));
}

std::string PackageEntryName(std::string_view path) {
  return base::ReplaceAll(CleanPackagePath(path), "\\", "/");
}

bool UnsafePackagePath(std::string_view cleaned) {
  return base::winpath::IsAbs(cleaned) || cleaned == "." || cleaned == ".." ||
         cleaned.starts_with("..\\") || cleaned.find(':') != std::string_view::npos;
}

bool IsValidName(std::string_view s) {
  if (s.size() < 2 || s.size() > 63 || !IsLower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

bool IsValidVersion(std::string_view s) {
  size_t i = 0;
  for (int piece = 0; piece < 3; ++piece) {
    if (piece > 0 && (i >= s.size() || s[i++] != '.')) return false;
    if (!TakeNumber(s, i)) return false;
  }
  if (i == s.size()) return true;
  if (s[i] == '.') {  // a fourth number, not zero
    ++i;
    if (i >= s.size() || s[i] == '0' || !TakeNumber(s, i)) return false;
    return i == s.size();
  }
  if (s[i] != '-') return false;
  // A pre-release: alphanumeric identifiers separated by single '.' or '-'.
  bool need_ident = true;
  for (++i; i < s.size(); ++i) {
    if (IsAlnum(s[i])) {
      need_ident = false;
    } else if ((s[i] == '.' || s[i] == '-') && !need_ident) {
      need_ident = true;
    } else {
      return false;
    }
  }
  return !need_ident;
}

bool IsValidPlatform(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != dash && !IsLower(s[i]) && !IsDigit(s[i])) return false;
  }
  return true;
}

std::string PlatformFor(std::string_view os) { return std::string(os) + "-amd64"; }

std::string RuntimePlatform() { return PlatformFor(platform::kOsName); }

Status ValidateManifest(const Manifest& m) {
  if (m.SchemaVersion != kSchemaVersion || !IsValidName(m.Name) || !IsValidVersion(m.Version) ||
      base::TrimSpace(m.Publisher).empty()) {
    return Invalid("invalid package identity or schema version");
  }
  if (m.Commands.empty() || m.Commands.size() > kMaxCommands) {
    return Invalid("package must declare 1-128 commands");
  }
  if (!ValidMinimumVersion(m.ZelkaroVersion)) {
    return Invalid("zelkaroVersion must be a >= semantic version constraint");
  }
  if (m.Platforms.empty()) return Invalid("package must declare at least one platform");
  std::set<std::string_view> platforms;
  for (const auto& p : m.Platforms) {
    if (!IsValidPlatform(p) || !platforms.insert(p).second) {
      return Invalid("invalid or duplicate package platform " + base::Quote(p));
    }
  }
  for (const auto& t : m.ExecutionTargets) {
    if (t != kTargetAgent && t != kTargetBroker && t != kTargetPellory) {
      return Invalid("executionTargets may contain only agent, broker, or pellory");
    }
  }
  std::set<std::string> files;
  for (const auto& f : m.Files) {
    if (UnsafeFile(f, files)) return Invalid("unsafe or duplicate package file " + base::Quote(f));
  }
  for (const auto& [name, command] : m.Commands) {  // in ascending name order
    ZK_RETURN_IF_ERROR(ValidateCommand(name, command, m.Platforms));
  }
  return base::Ok();
}

Status ValidateRuntime(const Manifest& m, std::string_view target, std::string_view platform,
                       std::string_view running_version) {
  ZK_RETURN_IF_ERROR(ValidateManifest(m));
  if (!SupportsTarget(m, target)) {
    return Invalid("package is not approved for " + std::string(target) + " execution");
  }
  bool listed = false;
  for (const auto& p : m.Platforms) listed = listed || p == platform;
  if (!listed) return Invalid("package does not support platform " + std::string(platform));
  if (!IsValidVersion(running_version)) return Invalid("runtime version is invalid");
  std::string minimum = MinimumVersion(m.ZelkaroVersion);
  if (CompareVersion(running_version, minimum) < 0) {
    return Invalid("package requires runtime version >=" + minimum + "; running " +
                   std::string(running_version));
  }
  return base::Ok();
}

bool SupportsTarget(const Manifest& m, std::string_view target) {
  if (m.ExecutionTargets.empty()) return target == kTargetAgent;
  for (const auto& t : m.ExecutionTargets) {
    if (t == target) return true;
  }
  return false;
}

Status ValidateObject(const SchemaObject& schema, std::string_view raw) {
  ZK_ASSIGN_OR_RETURN(Json value, base::json::ParseFirstValue(raw));
  auto type = schema.find("type");
  if (!value.is_object() || type == schema.end() || !type->second.is_string() ||
      type->second.get<std::string>() != "object") {
    return Invalid("value or schema is not an object");
  }
  if (auto required = schema.find("required");
      required != schema.end() && required->second.is_array()) {
    for (const auto& entry : required->second) {
      std::string key = TextForm(entry);
      if (!value.contains(key)) return Invalid("missing required field " + key);
    }
  }
  if (auto extra = schema.find("additionalProperties");
      extra != schema.end() && extra->second.is_boolean() && !extra->second.get<bool>()) {
    auto props = schema.find("properties");
    const Json* declared =
        props != schema.end() && props->second.is_object() ? &props->second : nullptr;
    const Json sorted = base::json::SortedObject(value);
    for (const auto& [key, item] : sorted.items()) {
      if (declared == nullptr || !declared->contains(key)) {
        return Invalid("unknown field " + key);
      }
    }
  }
  return base::Ok();
}

int CompareVersion(std::string_view a, std::string_view b) { return compareVersion(a, b); }

int compareVersion(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v, std::string_view& pre) {
    size_t dash = v.find('-');
    pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    std::string_view num = v.substr(0, dash);
    std::vector<std::string_view> pieces(4, "0");
    for (size_t i = 0; i < 4; ++i) {
      size_t dot = num.find('.');
      std::string_view piece = num.substr(0, dot);
      if (IsAllDigits(piece)) pieces[i] = piece;
      if (dot == std::string_view::npos) break;
      num.remove_prefix(dot + 1);
    }
    return pieces;
  };
  std::string_view pre_a, pre_b;
  auto pa = split(a, pre_a);
  auto pb = split(b, pre_b);
  for (size_t i = 0; i < 4; ++i) {
    if (int c = CompareDigits(pa[i], pb[i]); c != 0) return c;
  }
  if (pre_a == pre_b) return 0;
  if (pre_a.empty()) return 1;
  if (pre_b.empty()) return -1;
  return comparePrerelease(pre_a, pre_b);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  std::vector<std::string> ia = base::Split(a, '.');
  std::vector<std::string> ib = base::Split(b, '.');
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (ia[i] == ib[i]) continue;
    bool na = IsAllDigits(ia[i]);
    bool nb = IsAllDigits(ib[i]);
    if (na && nb) {
      if (int c = CompareDigits(ia[i], ib[i]); c != 0) return c;
      continue;  // the same value written with leading zeros
    }
    if (na != nb) return na ? -1 : 1;
    return CompareBytes(ia[i], ib[i]);
  }
  if (ia.size() == ib.size()) return 0;
  return ia.size() < ib.size() ? -1 : 1;
}

base::Result<Manifest> readManifest(std::string_view bytes) {
  ZK_ASSIGN_OR_RETURN(Json doc, base::json::Parse(bytes));
  Manifest m;
  ZK_RETURN_IF_ERROR(base::json::FromJson(doc, m, base::json::ReadOptions{.strict = true}));
  for (auto& [name, command] : m.Commands) {
    SortSchema(command.InputSchema);
    SortSchema(command.OutputSchema);
  }
  ZK_RETURN_IF_ERROR(ValidateManifest(m));
  return m;
}

}  // namespace zelkaro::packagekit
