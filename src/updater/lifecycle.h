// The lifecycle transaction: where a cron-like scheduler launches the agent and the watchdog and
// tracks them by PID files ("ZELKARO_LAUNCH_MODE"="truenas-cron"), every stop, replacement and
// start of either program runs under one transaction. It is exclusive within the process (tried,
// never waited for) and between processes (a lock directory), bound to the installation's root,
// and refused while a fence written by another owner is in force. In service mode (every other
// launch mode) no transaction exists and the programs are controlled through the service manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/fs.h"
#include "updater/services.h"

namespace zelkaro::updater {

inline constexpr const char* kLaunchModeVariable = "ZELKARO_LAUNCH_MODE";
inline constexpr const char* kCronLaunchMode = "truenas-cron";
inline constexpr const char* kAgentPidFileVariable = "ZELKARO_AGENT_PID_FILE";

class LifecycleTransaction;

// How the cron launch mode stops and starts a role ("agent" or "watchdog") within a time-out.
// Process-wide; tests replace them. By default both fail with "cron lifecycle unsupported on this
// platform": the programs carry no cron launcher of their own.
using LifecycleRoleOp = std::function<base::Status(
    LifecycleTransaction* transaction, const std::string& role, std::chrono::milliseconds timeout)>;
struct LifecycleRoles {
  LifecycleRoleOp stop;
  LifecycleRoleOp start;
};
LifecycleRoles& lifecycleRoles();

// This process's owner token: 64 lower-case hexadecimal digits of 32 random bytes, made once.
const std::string& lifecycleOwner();

class LifecycleTransaction {
 public:
  ~LifecycleTransaction();
  LifecycleTransaction(const LifecycleTransaction&) = delete;
  LifecycleTransaction& operator=(const LifecycleTransaction&) = delete;

  // Releases the transaction: removes the lock directory when it is still the one created, and
  // frees the process's lock. Runs once; later calls do nothing.
  void Close();
  // The transaction is still held and bound to root: "lifecycle transaction capability required"
  // or "lifecycle transaction lock changed".
  base::Status valid(const std::string& root) const;
  // The fence under the root is absent or this process's: "foreign lifecycle fence" otherwise.
  base::Status checkFence() const;
  // The watchdog's "start", "stop" and "restart" of the agent under the transaction.
  base::Status AgentServiceAction(const std::string& action);

  const std::string& root() const { return root_; }
  const std::string& lock() const { return lock_; }

 private:
  friend base::Result<std::unique_ptr<LifecycleTransaction>> acquireLifecycleLease(
      const std::string& root);
  LifecycleTransaction(std::string root, std::string lock, platform::fs::FileIdentity identity)
      : root_(std::move(root)), lock_(std::move(lock)), identity_(identity) {}

  std::string root_;
  std::string lock_;
  platform::fs::FileIdentity identity_;
  std::atomic<bool> closed_{false};
};

using Transaction = std::unique_ptr<LifecycleTransaction>;

// Service mode: no transaction and no error. Cron mode: the transaction on the root of the
// agent's PID file, or "invalid lifecycle PID binding", "lifecycle transaction busy", "unsafe
// lifecycle directory", "lifecycle transaction lock unavailable: <cause>", "foreign lifecycle
// fence" or a status query's error. getenv reads the environment (tests pass their own).
base::Result<Transaction> BeginLifecycleTransaction(
    const std::function<std::string(const std::string&)>& getenv);
base::Result<Transaction> BeginLifecycleTransaction();

// Acquires the lease on a root directly (the root holds "run" and "state").
base::Result<Transaction> acquireLifecycleLease(const std::string& root);

// Whether a cleaned PID file path names "<root>/run/agent/pid" on this system; sets *root.
bool lifecyclePidBinding(const std::string& pid_file, std::string* root);

// Stops and starts of the programs that go through the transaction in cron mode and through
// the service manager in service mode (transaction null).
base::Status transactionStopAgent(ServiceControl& services, LifecycleTransaction* transaction,
                                  std::chrono::milliseconds timeout);
base::Status transactionStartAgent(ServiceControl& services, LifecycleTransaction* transaction);
base::Status transactionStopWatchdog(ServiceControl& services, LifecycleTransaction* transaction,
                                     std::chrono::milliseconds timeout);
base::Status transactionStartWatchdog(ServiceControl& services, LifecycleTransaction* transaction);
base::Status transactionStartEndpoint(ServiceControl& services, LifecycleTransaction* transaction,
                                      std::chrono::milliseconds timeout);
base::Status transactionMigrateWatchdog(ServiceControl& services, LifecycleTransaction* transaction,
                                        const std::string& install_dir);

}  // namespace zelkaro::updater
