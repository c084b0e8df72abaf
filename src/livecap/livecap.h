// The job profiles that act on the machine directly: script profiles ("powershell", "shell") on
// top of the execution policy and the executor, machine status, control of one named service,
// restart of the machine, and the job time-window check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "platform/service.h"
#include "policy/policy.h"
#include "wire/wire.h"

namespace zelkaro::livecap {

// ----- scripts -----

struct Invocation {
  std::vector<std::string> args;
  std::string stdin_text;
};
// PowerShell reads the script from standard input: "-NoLogo", "-NoProfile", "-NonInteractive",
// "-ExecutionPolicy", "Bypass", "-Command", "-", with every line end made CR LF.
Invocation powerShellInvocation(std::string_view script);

// Checks the script against the policy ("denied", "policy_denied", the policy's text), then
// runs it with the request's time-out and output limit.
wire::JobResult PowerShell(const base::Context& ctx, const policy::Policy& policy,
                           const wire::JobRequest& request);
// The same for the shell profile: the interpreter gets the single argument "-f" and the script
// unchanged on standard input.
wire::JobResult Shell(const base::Context& ctx, const policy::Policy& policy,
                      const wire::JobRequest& request);

// ----- status -----

// "succeeded" with the object {"architecture", "hostname", "observed_at", "os", "os_version"
// [major, minor, build], "privilege" ("administrator" or "standard-user"), "uptime_seconds"};
// "failed", "status_failed" when the host name (or the uptime) cannot be read.
wire::JobResult Status();

// ----- services -----

inline constexpr std::chrono::milliseconds kServicePollInterval{250};

// The text of a service state number ("stopped", "start_pending", ..., "unknown").
std::string ServiceStateName(uint32_t state);

// Runs "service.<action>" (stop, start, restart, status) on the service named in the request's
// "arguments_json" {"name": ...} within "timeout_seconds". The first form connects to the
// system's service manager.
wire::JobResult Service(const base::Context& ctx, const wire::JobRequest& request);
wire::JobResult Service(const base::Context& ctx, const wire::JobRequest& request,
                        const platform::ServiceManagerFactory& connect);

// Queries at once and then every interval until the service is in the wanted state (success),
// a query fails (that error) or the context ends (its error).
base::Status waitService(const base::Context& ctx, platform::Service& service, uint32_t wanted,
                         std::chrono::milliseconds interval = kServicePollInterval);

// ----- restart -----

inline constexpr const char* kRestartMessage = "Brackwell Pellory authorized restart";

// The system calls behind a restart; tests replace them (a test never restarts the machine).
struct RestartFunctions {
  std::function<base::Status()> enable_privilege;
  std::function<base::Status(const std::string& message)> request_restart;
};
// platform::EnableShutdownPrivilege and platform::RequestRestart.
RestartFunctions SystemRestart();

// "canceled" when the context already ended; "failed", "reboot_failed" when the privilege or
// the request fails; else "succeeded" with {"requested_at", "restart_requested": true}.
wire::JobResult Reboot(const base::Context& ctx, const wire::JobRequest& request);
wire::JobResult Reboot(const base::Context& ctx, const wire::JobRequest& request,
                       const RestartFunctions& restart);

// ----- job window -----

// Whether the job may run now. Refusals: "denied", "invalid_schedule" (window not set or
// empty); "deferred", "not_before" (too early); "denied", "expired" (too late, or the time left
// is shorter than "timeout_seconds", or that is not positive). The result is empty when allowed.
std::pair<bool, wire::JobResult> ValidateWindow(base::Time now, const wire::JobRequest& request);

// "failed", exit code -1, code, and the error's text ("unknown Windows capability failure"
// without an error).
wire::JobResult failed(std::string_view code, const base::Error* error);

}  // namespace zelkaro::livecap
