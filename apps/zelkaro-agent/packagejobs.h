// The "package." jobs: install, validate, list, invoke and the lifecycle of installed packages,
// and the error report a failing command may send to the broker.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "base/result.h"
#include "credentialvault/credentialvault.h"
#include "packagekit/manifest.h"
#include "policy/policy.h"
#include "wire/wire.h"

namespace zelkaro::agent {

bool IsPackageProfile(std::string_view profile);

struct PackageEnv {
  const agentconfig::Config* config = nullptr;
  const policy::Policy* policy = nullptr;
  std::string state_dir;        // the store is "packages" in it
  std::string executable_path;  // the trust key file and the CA are found beside it
  credentialvault::Vault* vault = nullptr;
};

// One package job; never fails itself (every failure is a result).
wire::JobResult PackageJob(const base::Context& ctx, const PackageEnv& env,
                           const wire::JobRequest& req);

// The program and arguments that run a package command's entrypoint on the operating system
// os: PowerShell (through the policy's PowerShell profile) on Windows, /bin/sh elsewhere.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
};
base::Result<Invocation> packageRuntimeInvocation(const policy::Policy& policy,
                                                  std::string_view runtime, int64_t timeout_seconds,
                                                  std::string_view os,
                                                  const std::string& entrypoint);

// The active commands of a package (for credential rebinding).
base::Result<std::vector<std::string>> ActivePackageCommands(const std::string& state_dir,
                                                             const std::string& package);

// The trust key file: the configured update key, beside the executable when relative.
std::string PackageTrustKeyFile(const agentconfig::Config& config,
                                const std::string& executable_path);

}  // namespace zelkaro::agent
