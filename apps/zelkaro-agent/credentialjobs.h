// The credential jobs: the broker manages the agent's credential vault. Passwords arrive only in
// envelopes sealed to the agent's transport key and never reach a result, a log line or the
// ledger.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "credentialvault/credentialvault.h"
#include "wire/wire.h"

namespace zelkaro::agent {

// The commands the active version of an installed package declares (the package store's
// answer), or its error.
using PackageCommandsFunc =
    std::function<base::Result<std::vector<std::string>>(const std::string&)>;

// "credential.create", "credential.rotate", "credential.rebind", "credential.disable",
// "credential.enable", "credential.delete" and "credential.list".
bool IsCredentialProfile(std::string_view profile);

// The folder of the credential vault under the state directory ("" for an empty state
// directory, which the vault refuses).
std::string vaultRoot(const std::string& state_dir);

// Runs one credential job on the process's vault. transport_key is the private transport key
// file; package_commands answers rebind's question about the destination (a rebind fails when
// it is unset).
wire::JobResult CredentialJob(const wire::JobRequest& req, credentialvault::Vault& vault,
                              const std::string& transport_key,
                              const PackageCommandsFunc& package_commands);

}  // namespace zelkaro::agent
