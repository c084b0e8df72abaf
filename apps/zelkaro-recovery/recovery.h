// The recovery session: one mutually authenticated WebSocket connection from the watchdog to the
// broker's recovery endpoint, and the small fixed set of commands it answers (status, log tails,
// control of the agent's service, a signed replacement of the agent, a restart of the machine and
// a confirmed break-glass script).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "base/result.h"
#include "updater/lifecycle.h"
#include "updater/services.h"
#include "wire/wire.h"

namespace zelkaro::recovery {

struct OfficialEnv;

inline constexpr const char* kVersion = "0.9.0";
// The agent's executable in the installation root.
#ifdef _WIN32
inline constexpr const char* kAgentExecutableName = "zelkaro-agent.exe";
#else
inline constexpr const char* kAgentExecutableName = "zelkaro-agent";
#endif
inline constexpr const char* kUntrustedFlag = "quarantined-endpoint-untrusted";
inline constexpr const char* kRebootMessage = "Zelkaro recovery reboot";
// The last bytes of a log that a log command returns.
inline constexpr size_t kLogTail = 262144;
// The largest message the session reads: a signed agent bundle inline (a 128 MiB entry in
// base64, with room for the rest of the bundle and the envelope).
inline constexpr size_t kReadLimit = 201326592;  // 192 MiB

// Where the commands act. Tests replace the service manager, the restart and the environment.
struct RecoveryEnv {
  std::string root;                             // the installation root
  updater::ServiceControl* services = nullptr;  // the system's when null
  std::function<base::Status()> restart;        // a restart 5 s ahead; the system's when unset
  std::function<std::string(const std::string&)> getenv;  // the process's when unset
};

// The log named for a log command: one of "agent.log", "agent-console.log", "agent-service.log",
// "watchdog.log", "watchdog-console.log", "watchdog-service.log" and "watchdog-repair-audit.log"
// in the installation root ("log name denied" for any other name). In the cron launch mode the
// root must be the runtime's "bin" directory and the logs are in its sibling "logs".
base::Result<std::string> recoveryLogPath(
    const std::string& executable_root, const std::string& name,
    const std::function<std::string(const std::string&)>& getenv);

// The service's state in the service manager's text form: its name, "STATE : <n>  <NAME>" (the
// state named as the Windows service manager names it, e.g. "STOPPED", "RUNNING"), the exit code
// and the process; "unknown: <error>" when the service cannot be queried.
std::string serviceQuery(updater::ServiceControl& services, const std::string& name);
// "start", "stop" or "restart" (any other action does nothing). Stopping a stopped service and
// starting a running one succeed; a stop waits (polling every 500 ms) up to 45 seconds for the
// state STOPPED: "service <name> did not stop within 45 seconds: <last query>". A refused control
// gives "sc <command>: <error>".
base::Status serviceAction(updater::ServiceControl& services, const std::string& name,
                           const std::string& action);
// The action on the agent's service: through the lifecycle transaction when there is one,
// otherwise through the service manager.
base::Status recoveryServiceActionWithTransaction(updater::LifecycleTransaction* transaction,
                                                  updater::ServiceControl& services,
                                                  const std::string& action);

// Runs one command and gives its result (job_id not yet set). Commands run one at a time.
wire::JobResult executeRecovery(const base::Context& ctx, const RecoveryEnv& env,
                                const wire::JobRequest& request);
wire::JobResult executeRecoveryBreakglass(const base::Context& ctx,
                                          const wire::JobRequest& request);
wire::JobResult executeRecoveryReboot(const RecoveryEnv& env, const wire::JobRequest& request);

// The ping interval for an accept's heartbeat: that many seconds, or 30 when it is below 1.
std::chrono::seconds heartbeatInterval(int64_t heartbeat_seconds);

// The watchdog's hello for the configuration.
wire::Hello BuildRecoveryHello(const agentconfig::Config& config);

struct SessionParams {
  const agentconfig::Config* config = nullptr;
  std::string url;  // the endpoint's wss URL with the path "/v1/recovery"
  std::string tls_server_name;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  RecoveryEnv env;
  std::chrono::milliseconds handshake_timeout{15000};
  size_t read_limit = kReadLimit;
  // Called (on the read loop's thread, without waiting) for each release announcement.
  std::function<void()> on_release;
  // The state directory. When set, the session runs the official update loop, woken by release
  // announcements; official adjusts its settings first (tests shorten its waits).
  std::string state;
  std::function<void(OfficialEnv&)> official;
  std::function<std::chrono::milliseconds()> official_delay;  // officialUpdateDelay when unset
  // The session ends when this context does.
  base::Context stop = base::Context::Background();
};

// One session: returns when the connection ends, with the reason (never Ok unless stopped).
base::Status run(const SessionParams& params);

}  // namespace zelkaro::recovery
