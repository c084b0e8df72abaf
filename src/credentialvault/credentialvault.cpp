#include "credentialvault/credentialvault.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "base/encoding.h"
#include "base/strings.h"
#include "fsretry/fsretry.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::credentialvault {

namespace fs = platform::fs;
namespace json = base::json;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {
constexpr const char* kMetadataExt = ".json";
constexpr const char* kSecretParseError = "credential secret is not a JSON object of text members";

// Overwrites every text inside a parsed JSON value, keys included.
void WipeJson(json::Json& v) {
  if (v.is_string()) {
    base::Wipe(v.get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) WipeJson(item);
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}
}  // namespace

// ---- secrets in memory ----

SecretFields::SecretFields(SecretFields&& o) noexcept : Username(o.Username), Password(o.Password) {
  base::Wipe(o.Password);
  o.Username.clear();
}
SecretFields& SecretFields::operator=(SecretFields&& o) noexcept {
  if (this != &o) {
    base::Wipe(Password);
    Username = o.Username;
    Password = o.Password;
    base::Wipe(o.Password);
    o.Username.clear();
  }
  return *this;
}
SecretFields::~SecretFields() { base::Wipe(Password); }

Result<SecretFields> ParseSecret(std::string_view text) {
  auto parsed = json::Parse(text);
  // The parser's own error would quote the text where it stopped: it is not passed on.
  if (!parsed.ok()) return Error(ErrorKind::kInvalidInput, kSecretParseError);
  json::Json& doc = *parsed;
  SecretFields out;
  bool ok = doc.is_object();
  if (ok) {
    for (auto& [key, value] : doc.items()) {
      if (key != "username" && key != "password") continue;
      if (!value.is_string()) {
        ok = false;
        break;
      }
      std::string& target = key == "username" ? out.Username : out.Password;
      base::Wipe(target);  // a repeated key keeps the last value
      target = value.get_ref<const std::string&>();
    }
  }
  WipeJson(doc);
  if (!ok) return Error(ErrorKind::kInvalidInput, kSecretParseError);
  return out;
}

std::string SecretJson(std::string_view username, std::string_view password) {
  std::string out;
  out.reserve(32 + 6 * (username.size() + password.size()));
  out += "{\"username\":";
  AppendJsonString(out, username);
  out += ",\"password\":";
  AppendJsonString(out, password);
  out += "}";
  return out;
}

// ---- names ----

bool ValidID(std::string_view id) {
  static const std::regex kPattern("^cred_[A-Za-z0-9_-]{3,80}$");
  return std::regex_match(id.begin(), id.end(), kPattern);
}

std::string SecretFileName(std::string_view id, std::string_view os) {
  const bool root_only = os == "linux" || os == "darwin" || os == "freebsd";
  return std::string(id) + (root_only ? ".root-only" : ".dpapi");
}

std::string Vault::metadataPath(const std::string& id) const {
  return fs::Join(root_, id + kMetadataExt);
}
std::string Vault::secretPath(const std::string& id) const {
  return fs::Join(root_, SecretFileName(id, os_));
}

// ---- files ----

Status atomicWrite(const std::string& path, std::string_view data) {
  return fsretry::Do("replace credential vault file",
                     [&] { return fs::ReplaceFile(path, data, fs::kPrivate); });
}

// ---- the process's vaults ----

Result<std::shared_ptr<Vault>> Vault::Open(const std::string& root) {
  if (root.empty()) return Error("vault root required");
  // One object per folder: spellings of one path (trailing separators, "." parts) meet.
  std::string key = std::filesystem::path(root).lexically_normal().string();
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();

  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::weak_ptr<Vault>>();
  std::lock_guard<std::mutex> lock(registry_mu);
  if (auto it = registry->find(key); it != registry->end()) {
    if (auto v = it->second.lock()) return v;
  }
  ZK_RETURN_IF_ERROR(fs::EnsurePrivateDir(root));
  std::shared_ptr<Vault> v(new Vault(root, std::string(platform::kOsName)));
  (*registry)[key] = v;
  // Entries of vaults nobody holds any more are dropped now and then.
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.expired() ? registry->erase(it) : std::next(it);
  }
  return v;
}

// ---- records ----

Result<Metadata> Vault::readMetadata(const std::string& id) {
  if (!ValidID(id)) return Error(ErrorKind::kInvalidInput, "invalid credential id");
  const std::string path = metadataPath(id);
  ZK_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path));
  Metadata m;
  ZK_RETURN_IF_ERROR(json::Unmarshal(text, m));
  if (m.ID != id || m.Username.empty() || m.Package.empty() || m.Command.empty()) {
    return Error(ErrorKind::kInvalidInput, "invalid credential metadata");
  }
  // Records of older agents lack some members.
  bool repaired = false;
  if (m.CreatedAt.IsZero()) {
    ZK_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(path));
    m.CreatedAt = info.modified;
    repaired = true;
  }
  if (m.UpdatedAt.IsZero()) {
    m.UpdatedAt = m.CreatedAt;
    repaired = true;
  }
  if (m.Version == 0) {
    m.Version = 1;
    repaired = true;
  }
  if (repaired) ZK_RETURN_IF_ERROR(writeMetadata(m));
  return m;
}

Status Vault::writeMetadata(const Metadata& m) {
  return atomicWrite(metadataPath(m.ID), json::Marshal(m));
}

Status Vault::writeSecret(const std::string& id, std::string_view username,
                          std::string_view password) {
  std::string plain = SecretJson(username, password);
  auto blob = protectedsecret::Protect(plain);
  base::Wipe(plain);
  if (!blob.ok()) return blob.error();
  return atomicWrite(secretPath(id), *blob);
}

// ---- operations ----

Status Vault::Put(const Metadata& given, std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ValidID(given.ID) || given.Package.empty() || given.Command.empty() ||
      given.Username.empty() || password.empty()) {
    return Error(ErrorKind::kInvalidInput, "invalid credential record");
  }
  auto existing = fs::Lstat(metadataPath(given.ID));
  if (existing.ok())
    return Error(ErrorKind::kExist, "credential already exists; rotate it instead");
  if (!existing.error().Is(ErrorKind::kNotExist)) return existing.error();
  Metadata m = given;
  m.CreatedAt = m.UpdatedAt = base::Time::Now();
  m.Version = 1;
  ZK_RETURN_IF_ERROR(writeSecret(m.ID, m.Username, password));
  return writeMetadata(m);
}

Result<Metadata> Vault::Rotate(const std::string& id, const std::string& username,
                               std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(Metadata m, readMetadata(id));
  if (username.empty() || password.empty()) {
    return Error(ErrorKind::kInvalidInput, "username and password are required");
  }
  m.Username = username;
  m.UpdatedAt = base::Time::Now();
  m.Version += 1;
  ZK_RETURN_IF_ERROR(writeSecret(id, username, password));
  ZK_RETURN_IF_ERROR(writeMetadata(m));
  return m;
}

Result<Metadata> Vault::Rebind(const std::string& id, const std::string& pkg,
                               const std::string& command) {
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(Metadata m, readMetadata(id));
  if (base::TrimSpace(pkg).empty() || base::TrimSpace(command).empty()) {
    return Error(ErrorKind::kInvalidInput, "package and command are required");
  }
  m.Package = pkg;
  m.Command = command;
  m.UpdatedAt = base::Time::Now();
  m.Version += 1;
  ZK_RETURN_IF_ERROR(writeMetadata(m));
  return m;
}

Result<Metadata> Vault::SetDisabled(const std::string& id, bool disabled) {
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(Metadata m, readMetadata(id));
  if (m.Disabled == disabled) return m;
  m.Disabled = disabled;
  m.UpdatedAt = base::Time::Now();
  ZK_RETURN_IF_ERROR(writeMetadata(m));
  return m;
}

Status Vault::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto m = readMetadata(id); !m.ok()) return m.error();
  if (auto st = fs::Remove(secretPath(id)); !st.ok() && !st.error().Is(ErrorKind::kNotExist)) {
    return st;
  }
  return fs::Remove(metadataPath(id));
}

Result<std::vector<Metadata>> Vault::List() {
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(std::vector<std::string> names, fs::ListDir(root_));
  std::vector<Metadata> out;
  for (const std::string& name : names) {
    if (!base::EndsWith(name, kMetadataExt)) continue;
    const std::string stem = name.substr(0, name.size() - std::string_view(kMetadataExt).size());
    // The extension is exactly ".json": "x.y.json" has the stem "x.y", which is no id.
    ZK_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(fs::Join(root_, name)));
    if (info.is_dir) continue;
    ZK_ASSIGN_OR_RETURN(Metadata m, readMetadata(stem));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(),
            [](const Metadata& a, const Metadata& b) { return a.ID < b.ID; });
  return out;
}

Result<SecretFields> Vault::Resolve(const std::string& id, const std::string& pkg,
                                    const std::string& command) {
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(Metadata m, readMetadata(id));
  if (m.Disabled) return Error("credential is disabled");
  if (m.Package != pkg || m.Command != command) {
    return Error("credential not bound to package command");
  }
  auto plain = protectedsecret::Read(secretPath(id));
  if (!plain.ok()) return plain.error();
  auto secret = ParseSecret(*plain);
  base::Wipe(*plain);
  if (!secret.ok()) return secret.error();
  m.LastUsedAt = base::Time::Now();
  (void)writeMetadata(m);  // a record that cannot be refreshed does not block the use
  return secret;
}

}  // namespace zelkaro::credentialvault
