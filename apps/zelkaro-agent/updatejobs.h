// The update jobs: "agent.update" stages a signed bundle and starts the update process;
// "watchdog.update" replaces the watchdog with verification, rollback and an audit line.
#pragma once

#include <functional>
#include <string>

#include "agentconfig/agentconfig.h"
#include "ledger/ledger.h"
#include "platform/service.h"
#include "updater/update.h"
#include "updater/watchdog.h"
#include "wire/wire.h"

namespace zelkaro::agent {

inline constexpr const char* kWatchdogAuditLog = "watchdog-repair-audit.log";

// Appends one line {"detail_sha256","event","job_id","timestamp"} to the install directory's
// audit log (created private); a log that cannot be opened or written is skipped.
void auditWatchdogRepair(const std::string& install_dir, const std::string& job_id,
                         const std::string& event, const std::string& detail);

struct UpdateJobEnv {
  const agentconfig::Config* config = nullptr;
  ledger::Ledger* ledger = nullptr;
  std::string executable_path;
  // Starts the update process (updater::Launch when unset).
  std::function<base::Status(const std::string& staged, const std::string& target)> launch;
  platform::ServiceManagerFactory connect_services;  // the system's when unset
  updater::WatchdogApplyOptions watchdog_options;
};

struct UpdateJobOutcome {
  wire::JobResult result;
  bool recorded = false;  // completed in the ledger already
  bool restart = false;   // the update process runs: the session ends
};

// Both expect update.enabled to have been checked.
UpdateJobOutcome AgentUpdateJob(const UpdateJobEnv& env, const wire::JobRequest& request);
UpdateJobOutcome WatchdogUpdateJob(const UpdateJobEnv& env, const wire::JobRequest& request);

}  // namespace zelkaro::agent
