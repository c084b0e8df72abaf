// The job dispatcher: one JobRequest in, one JobResult out, at most once per job identifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "credentialjobs.h"
#include "ledger/ledger.h"
#include "livecap/livecap.h"
#include "platform/service.h"
#include "policy/policy.h"
#include "transfer/channel.h"
#include "updatejobs.h"
#include "wire/wire.h"

namespace zelkaro::agent {

// Uploads a local file or folder to the broker: (context, source path, archive) ->
// (transfer id, size, SHA-256) or an error.
struct PublishedTransfer {
  std::string transfer_id;
  int64_t size = 0;
  std::string sha256;
};
using TransferPublisher = std::function<base::Result<PublishedTransfer>(
    const base::Context&, const std::string& source_path, bool archive)>;

// What the dispatcher needs from its surroundings.
struct DispatchEnv {
  // Shared with job tasks, which may outlive the session that started them.
  std::shared_ptr<const policy::Policy> policy;
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<const agentconfig::Config> config;
  std::string executable_path;
  // The state directory: the credential vault ("vault/credentials") and the transport key.
  std::string state_dir;
  // The commands of a package's active version, for credential rebinding (refused when unset).
  PackageCommandsFunc package_commands;
  std::vector<TransferPublisher> publishers;  // one with a broker session, none without
  // The session's transfer channel (fetches before dispatch); null without a session.
  std::shared_ptr<const transfer::Channel> channel;
  // The service manager for service jobs (the system's when unset).
  platform::ServiceManagerFactory connect_services;
  // How a reboot job restarts the machine (the system's when unset; tests replace it).
  std::optional<livecap::RestartFunctions> restart;
  // How an agent update starts its update process (updater::Launch when unset), and the
  // watchdog update's waits; tests replace them.
  std::function<base::Status(const std::string& staged, const std::string& target)> update_launch;
  updater::WatchdogApplyOptions watchdog_options;
};

struct DispatchOutcome {
  wire::JobResult result;
  bool restart = false;  // true only after an update whose update process was started
};

// Window check, reservation, routing by profile, completion in the ledger.
DispatchOutcome handle(const base::Context& ctx, const DispatchEnv& env,
                       const wire::JobRequest& request);

}  // namespace zelkaro::agent
