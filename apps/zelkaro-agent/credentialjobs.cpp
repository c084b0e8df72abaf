#include "credentialjobs.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "credentialcrypto/credentialcrypto.h"
#include "platform/fs.h"

namespace zelkaro::agent {

namespace json = base::json;
using base::Error;
using base::Result;
using json::Json;

namespace {
constexpr std::string_view kProfiles[] = {
    "credential.create", "credential.rotate", "credential.rebind", "credential.disable",
    "credential.enable", "credential.delete", "credential.list"};

wire::JobResult Succeeded(const Json& result) {
  wire::JobResult r;
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  r.Result = json::RawJson(json::Dump(result));
  return r;
}

// The profile's error code: the profile with "." replaced by "_".
std::string ErrorCode(std::string_view profile) {
  std::string code(profile);
  std::replace(code.begin(), code.end(), '.', '_');
  return code;
}

// The password sealed in the job's envelope. The plaintext is wiped; errors quote none of it.
Result<credentialvault::SecretFields> OpenPassword(const wire::JobRequest& req,
                                                   const std::string& transport_key) {
  credentialcrypto::Envelope envelope;
  ZK_RETURN_IF_ERROR(credentialcrypto::Decode(req.CredentialEnvelope, &envelope));
  auto plain = credentialcrypto::Decrypt(transport_key, envelope);
  if (!plain.ok()) return plain.error();
  auto fields = credentialvault::ParseSecret(*plain);
  base::Wipe(*plain);
  if (!fields.ok())
    return Error(base::ErrorKind::kInvalidInput,
                 "credential envelope does not hold a JSON object with a password");
  base::Wipe(fields->Username);  // only "password" is taken from the envelope
  return fields;
}

Result<Json> Run(const wire::JobRequest& req, credentialvault::Vault& vault,
                 const std::string& transport_key, const PackageCommandsFunc& package_commands) {
  const std::string& p = req.Profile;
  if (p == "credential.create" || p == "credential.rotate") {
    ZK_ASSIGN_OR_RETURN(credentialvault::SecretFields sealed, OpenPassword(req, transport_key));
    if (p == "credential.create") {
      credentialvault::Metadata m;
      m.ID = req.CredentialID;
      m.DisplayName = req.CredentialName;
      m.Username = req.CredentialUsername;
      m.Package = req.PackageName;
      m.Command = req.PackageCommand;
      ZK_RETURN_IF_ERROR(vault.Put(m, sealed.Password));
      return Json{{"command", req.PackageCommand},
                  {"display_name", req.CredentialName},
                  {"id", req.CredentialID},
                  {"package", req.PackageName},
                  {"username", req.CredentialUsername}};
    }
    if (auto m = vault.Rotate(req.CredentialID, req.CredentialUsername, sealed.Password); !m.ok()) {
      return m.error();
    }
    return Json{
        {"action", "rotate"}, {"id", req.CredentialID}, {"username", req.CredentialUsername}};
  }
  if (p == "credential.rebind") {
    if (!package_commands) return Error("package store unavailable");
    ZK_ASSIGN_OR_RETURN(std::vector<std::string> commands, package_commands(req.CredentialPackage));
    if (std::find(commands.begin(), commands.end(), req.CredentialCommand) == commands.end()) {
      return Error("destination package command is not declared");
    }
    ZK_ASSIGN_OR_RETURN(
        credentialvault::Metadata m,
        vault.Rebind(req.CredentialID, req.CredentialPackage, req.CredentialCommand));
    return json::ToJson(m);
  }
  if (p == "credential.disable" || p == "credential.enable") {
    const bool disable = p == "credential.disable";
    ZK_ASSIGN_OR_RETURN(credentialvault::Metadata m, vault.SetDisabled(req.CredentialID, disable));
    return Json{{"action", disable ? "disable" : "enable"},
                {"disabled", m.Disabled},
                {"id", req.CredentialID},
                {"version", m.Version}};
  }
  if (p == "credential.delete") {
    ZK_RETURN_IF_ERROR(vault.Delete(req.CredentialID));
    return Json{
        {"action", "delete"}, {"disabled", false}, {"id", req.CredentialID}, {"version", 0}};
  }
  ZK_ASSIGN_OR_RETURN(std::vector<credentialvault::Metadata> all, vault.List());
  return json::ToJson(all);
}
}  // namespace

bool IsCredentialProfile(std::string_view profile) {
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

std::string vaultRoot(const std::string& state_dir) {
  if (state_dir.empty()) return "";
  return platform::fs::Join(platform::fs::Join(state_dir, "vault"), "credentials");
}

wire::JobResult CredentialJob(const wire::JobRequest& req, credentialvault::Vault& vault,
                              const std::string& transport_key,
                              const PackageCommandsFunc& package_commands) {
  auto result = Run(req, vault, transport_key, package_commands);
  if (!result.ok()) {
    return wire::FailureResult(wire::kStateFailed, ErrorCode(req.Profile), result.error().Text());
  }
  return Succeeded(*result);
}

}  // namespace zelkaro::agent
