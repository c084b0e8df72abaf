// Named credentials (a user name and a password) kept on this machine, each bound to one package
// command. The metadata is a plain JSON file per credential; the secret half (user name and
// password) is a protected file beside it. Every write replaces a file whole or not at all.
//
// One Vault object serves a vault folder for the whole process (Open returns the same object for
// the same folder), so its lock serialises every job and task that reads or changes a credential:
// a Resolve that refreshes "last_used_at" can never write back a record that another job has
// just disabled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::credentialvault {

// The metadata record, written as JSON in this order.
struct Metadata {
  std::string ID;
  std::string DisplayName;
  std::string Username;
  std::string Package;
  std::string Command;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastUsedAt;  // omitted until the first Resolve
  bool Disabled = false;
  uint64_t Version = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("display_name", DisplayName);
    v("username", Username);
    v("package", Package);
    v("command", Command);
    v("created_at", CreatedAt);
    v("updated_at", UpdatedAt);
    v("last_used_at", LastUsedAt, base::json::kOmitEmpty);
    v("disabled", Disabled);
    v("version", Version);
  }
};

// The members "username" and "password" of a JSON object holding a secret (other members are
// ignored; absent ones are empty). Anything else fails with the fixed text "credential secret is
// not a JSON object of text members", which quotes nothing of the input; the parsed copies of
// the input's texts are wiped.
struct SecretFields {
  std::string Username;
  std::string Password;
  SecretFields() = default;
  SecretFields(const SecretFields&) = delete;
  SecretFields& operator=(const SecretFields&) = delete;
  SecretFields(SecretFields&& o) noexcept;
  SecretFields& operator=(SecretFields&& o) noexcept;
  ~SecretFields();
};
base::Result<SecretFields> ParseSecret(std::string_view text);
// The JSON text {"username":...,"password":...} built in one buffer sized up front, so no
// partial copy of the password is left behind in freed memory.
std::string SecretJson(std::string_view username, std::string_view password);

// "^cred_[A-Za-z0-9_-]{3,80}$": the only ids that become file names.
bool ValidID(std::string_view id);

// The name of a credential's secret file for an operating system ("windows", "linux",
// "darwin", "freebsd"): id + ".dpapi" on Windows, id + ".root-only" where the agent's key files
// are root-only files.
std::string SecretFileName(std::string_view id, std::string_view os);

class Vault {
 public:
  // The process's vault on root (the folder "vault/credentials" under the state directory),
  // created with missing ancestors as a private folder. The same folder always gives the same
  // object while anyone holds it. An empty root: "vault root required".
  static base::Result<std::shared_ptr<Vault>> Open(const std::string& root);

  const std::string& Root() const { return root_; }

  // Stores a new credential (version 1, created and updated now). The id, package, command,
  // user name and password are required ("invalid credential record"); an existing id gives
  // "credential already exists; rotate it instead".
  base::Status Put(const Metadata& m, std::string_view password);
  // Replaces user name and password; the version goes up by one. User name and password are
  // required ("username and password are required").
  base::Result<Metadata> Rotate(const std::string& id, const std::string& username,
                                std::string_view password);
  // Binds the credential to another package command; the version goes up by one.
  base::Result<Metadata> Rebind(const std::string& id, const std::string& pkg,
                                const std::string& command);
  // Enables or disables; nothing is written when the state already matches.
  base::Result<Metadata> SetDisabled(const std::string& id, bool disabled);
  // Removes the secret, then the metadata.
  base::Status Delete(const std::string& id);
  // Every credential, sorted by id; one damaged record fails the whole list.
  base::Result<std::vector<Metadata>> List();
  // The user name and password of an enabled credential bound to exactly pkg and command;
  // refreshes "last_used_at".
  base::Result<SecretFields> Resolve(const std::string& id, const std::string& pkg,
                                     const std::string& command);

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

 private:
  explicit Vault(std::string root, std::string os) : root_(std::move(root)), os_(std::move(os)) {}

  base::Result<Metadata> readMetadata(const std::string& id);
  base::Status writeMetadata(const Metadata& m);
  base::Status writeSecret(const std::string& id, std::string_view username,
                           std::string_view password);
  std::string metadataPath(const std::string& id) const;
  std::string secretPath(const std::string& id) const;

  const std::string root_;
  const std::string os_;
  std::mutex mu_;  // held for the whole of every public operation
};

// Replaces path with data whole or not at all (a flushed sibling file renamed over it), inside
// the file retry with the operation "replace credential vault file".
base::Status atomicWrite(const std::string& path, std::string_view data);

}  // namespace zelkaro::credentialvault
