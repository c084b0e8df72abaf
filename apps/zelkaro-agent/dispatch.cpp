#include "dispatch.h"

#include "agent.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "credentialjobs.h"
#include "credentialvault/credentialvault.h"
#include "livecap/livecap.h"
#include "logrotate/log.h"
#include "packagejobs.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"
#include "transfer/transfer.h"

namespace zelkaro::agent {

namespace {
constexpr int64_t kMaxStagedPayload = 536870912;  // 512 MiB

DispatchOutcome Unrecorded(wire::JobResult r) { return DispatchOutcome{std::move(r), false}; }

// The profiles that may use a credential open the vault before they run.
bool UsesVault(std::string_view profile) {
  return IsCredentialProfile(profile) || IsPackageProfile(profile) || profile == "shell" ||
         profile == "powershell";
}

// file.download and file.upload: inline, or through the broker's transfer channel.
wire::JobResult FileJob(const base::Context& ctx, const DispatchEnv& env,
                        const wire::JobRequest& req) {
  transfer::Policy policy;
  policy.Roots = env.config->FileTransfer.Roots;
  policy.MaxBytes = env.config->FileTransfer.MaxBytes;
  wire::JobResult r;
  base::Status st = base::Ok();
  if (req.Profile == "file.download") {
    if (!env.publishers.empty()) {
      auto published = env.publishers.front()(ctx, req.SourcePath, req.Archive);
      if (published.ok()) {
        r.TransferID = published->transfer_id;
        r.TransferSize = published->size;
        r.SHA256 = published->sha256;
      } else {
        st = published.error();
      }
    } else {
      auto data = transfer::Download(policy, req.SourcePath, req.Archive);
      if (data.ok()) {
        r.DataBase64 = std::move(data->data_base64);
        r.SHA256 = std::move(data->sha256);
      } else {
        st = data.error();
      }
    }
  } else if (!req.TransferLocalPath.empty()) {
    st = transfer::UploadFile(policy, req.DestinationPath, req.TransferLocalPath, req.Archive,
                              req.SHA256);
  } else {
    st = transfer::Upload(policy, req.DestinationPath, req.DataBase64, req.Archive, req.SHA256);
  }
  if (!st.ok())
    return wire::FailureResult(wire::kStateFailed, "transfer_failed", st.error().Text());
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  if (!req.TransferID.empty()) {
    r.TransferID = req.TransferID;
    r.TransferSize = req.TransferSize;
    r.SHA256 = req.SHA256;
  }
  return r;
}
}  // namespace

DispatchOutcome handle(const base::Context& ctx, const DispatchEnv& env,
                       const wire::JobRequest& original) {
  wire::JobRequest req = original;

  // 1. The job's time window.
  auto [allowed, refusal] = livecap::ValidateWindow(base::Time::Now(), req);
  if (!allowed) return Unrecorded(refusal);

  // 2. At most once: the reservation.
  auto reserved = env.ledger->Reserve(req.JobID, req.AuthorizationID);
  if (!reserved.ok()) {
    return Unrecorded(wire::FailureResult(wire::kStateFailed, "ledger", reserved.error().Text()));
  }
  // 3. A repeated delivery is answered from the ledger.
  if (!reserved->fresh) {
    const ledger::Record& rec = reserved->record;
    if (!rec.Result.empty()) {
      wire::JobResult stored;
      if (base::json::Unmarshal(rec.Result.text, stored).ok()) return Unrecorded(stored);
    }
    return Unrecorded(
        wire::FailureResult(rec.State, "duplicate_in_progress", "job already reserved"));
  }

  auto complete = [&](wire::JobResult r) {
    // The result goes back in any case; a later delivery of the job then finds it reserved.
    if (auto st = env.ledger->Complete(req.JobID, r.State, r); !st.ok()) {
      logrotate::Logf("warning: job result not recorded job_id={} state={}: {}",
                      base::Quote(req.JobID), base::Quote(r.State), st.error().Text());
    }
    return DispatchOutcome{std::move(r), false};
  };

  const std::string& p = req.Profile;
  if (p == "status") return complete(livecap::Status());
  if (base::StartsWith(p, "service.")) {
    platform::ServiceManagerFactory connect =
        env.connect_services ? env.connect_services
                             : platform::ServiceManagerFactory(platform::ConnectServiceManager);
    return complete(livecap::Service(ctx, req, connect));
  }
  if (p == "reboot") {
    return complete(
        livecap::Reboot(ctx, req, env.restart ? *env.restart : livecap::SystemRestart()));
  }

  // The process's credential vault, for the profiles that may use it; not recorded when it
  // cannot be opened.
  std::shared_ptr<credentialvault::Vault> vault;
  if (UsesVault(p)) {
    auto opened = credentialvault::Vault::Open(vaultRoot(env.state_dir));
    if (!opened.ok()) {
      return Unrecorded(
          wire::FailureResult(wire::kStateFailed, "vault_open", opened.error().Text()));
    }
    vault = std::move(opened).value();
  }

  // 4. A fetched transfer becomes the inline payload of the profiles that take one.
  if (!req.TransferLocalPath.empty() && p != "file.upload") {
    auto info = platform::fs::Stat(req.TransferLocalPath);
    if (!info.ok()) {
      return Unrecorded(
          wire::FailureResult(wire::kStateFailed, "transfer_payload", info.error().Text()));
    }
    if (info->size > kMaxStagedPayload) {
      return Unrecorded(wire::FailureResult(wire::kStateFailed, "transfer_payload",
                                            "signed staged payload exceeds 512 MiB"));
    }
    auto data = platform::fs::ReadFile(req.TransferLocalPath);
    if (!data.ok()) {
      return Unrecorded(
          wire::FailureResult(wire::kStateFailed, "transfer_payload", data.error().Text()));
    }
    req.DataBase64 = base::Base64Encode(*data);
  }

  // 5. Routing of the remaining profiles.
  if ((p == "file.download" || p == "file.upload") && !env.config->FileTransfer.Enabled) {
    return Unrecorded(
        wire::FailureResult(wire::kStateDenied, "transfer_disabled", "file transfer disabled"));
  }
  if (p == "agent.update" && !env.config->Update.Enabled) {
    return Unrecorded(
        wire::FailureResult(wire::kStateDenied, "update_disabled", "self-update disabled"));
  }
  if (p == "watchdog.update" && !env.config->Update.Enabled) {
    return Unrecorded(
        wire::FailureResult(wire::kStateDenied, "update_disabled", "Watchdog update disabled"));
  }
  if (p == "agent.update" || p == "watchdog.update") {
    UpdateJobEnv uenv;
    uenv.config = env.config.get();
    uenv.ledger = env.ledger.get();
    uenv.executable_path = env.executable_path;
    uenv.launch = env.update_launch;
    uenv.connect_services = env.connect_services;
    uenv.watchdog_options = env.watchdog_options;
    UpdateJobOutcome out =
        p == "agent.update" ? AgentUpdateJob(uenv, req) : WatchdogUpdateJob(uenv, req);
    if (!out.recorded) return Unrecorded(std::move(out.result));
    return DispatchOutcome{std::move(out.result), out.restart};
  }
  if (p == "file.download" || p == "file.upload") return complete(FileJob(ctx, env, req));
  if (IsCredentialProfile(p)) {
    PackageCommandsFunc commands = env.package_commands;
    if (!commands) {
      commands = [dir = env.state_dir](const std::string& pkg) {
        return ActivePackageCommands(dir, pkg);
      };
    }
    return complete(CredentialJob(
        req, *vault, agentTransportKeyPathForOS(env.state_dir, platform::kOsName), commands));
  }
  if (IsPackageProfile(p)) {
    PackageEnv penv;
    penv.config = env.config.get();
    penv.policy = env.policy.get();
    penv.state_dir = env.state_dir;
    penv.executable_path = env.executable_path;
    penv.vault = vault.get();
    return complete(PackageJob(ctx, penv, req));
  }
  if (p == "shell") return complete(livecap::Shell(ctx, *env.policy, req));
  if (p == "powershell") return complete(livecap::PowerShell(ctx, *env.policy, req));
  return Unrecorded(
      wire::FailureResult(wire::kStateDenied, "profile_denied", "unknown execution profile"));
}

}  // namespace zelkaro::agent
