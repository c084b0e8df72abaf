#include "livecap/livecap.h"

#include <algorithm>
#include <regex>

#include "base/json.h"
#include "base/strings.h"
#include "executor/executor.h"
#include "platform/reboot.h"
#include "platform/system.h"

namespace zelkaro::livecap {

using base::Error;
using base::json::Json;
using wire::JobRequest;
using wire::JobResult;

namespace {

JobResult succeeded(const Json& object) {
  JobResult r;
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  r.Result = base::json::RawJson(base::json::Dump(base::json::SortedObject(object)));
  return r;
}

JobResult runScript(const base::Context& ctx, const base::Result<std::string>& executable,
                    const JobRequest& request, const Invocation& invocation) {
  if (!executable.ok()) {
    return wire::FailureResult(wire::kStateDenied, "policy_denied", executable.error().Text());
  }
  return executor::Run(ctx, *executable, invocation.args, invocation.stdin_text,
                       std::chrono::seconds(request.TimeoutSeconds), request.OutputLimitBytes,
                       nullptr);
}

}  // namespace

JobResult failed(std::string_view code, const Error* error) {
  return wire::FailureResult(
      wire::kStateFailed, code,
      error != nullptr ? error->Text() : "unknown Windows capability failure");
}

// ----- scripts -----

Invocation powerShellInvocation(std::string_view script) {
  std::string lf;
  lf.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      lf += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      lf += script[i];
    }
  }
  return {
      {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"},
      base::ReplaceAll(lf, "\n", "\r\n")};
}

JobResult PowerShell(const base::Context& ctx, const policy::Policy& policy,
                     const JobRequest& request) {
  auto exe = policy.PowerShell(request.Script, request.TimeoutSeconds);
  if (!exe.ok()) return runScript(ctx, exe, request, {});
  return runScript(ctx, exe, request, powerShellInvocation(request.Script));
}

JobResult Shell(const base::Context& ctx, const policy::Policy& policy, const JobRequest& request) {
  return runScript(ctx, policy.Shell(request.Script, request.TimeoutSeconds), request,
                   {{"-f"}, request.Script});
}

// ----- status -----

JobResult Status() {
  auto host = platform::HostName();
  if (!host.ok()) return failed("status_failed", &host.error());
  auto uptime = platform::UptimeSeconds();
  if (!uptime.ok()) return failed("status_failed", &uptime.error());
  static const platform::OsVersion v = platform::KernelVersion();  // fixed until a reboot
  Json status = Json::object();
  status["hostname"] = *host;
  status["os"] = platform::kOsName;
  status["os_version"] = Json::array({v.major, v.minor, v.build});
  status["architecture"] = platform::kArchitecture;
  status["privilege"] = platform::IsElevated() ? "administrator" : "standard-user";
  status["uptime_seconds"] = *uptime;
  status["observed_at"] = base::Time::Now().Format();
  return succeeded(status);
}

// ----- services -----

std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "start_pending";
    case platform::kServiceStopPending:
      return "stop_pending";
    case platform::kServiceRunning:
      return "running";
    case platform::kServiceContinuePending:
      return "continue_pending";
    case platform::kServicePausePending:
      return "pause_pending";
    case platform::kServicePaused:
      return "paused";
    default:
      return "unknown";
  }
}

base::Status waitService(const base::Context& ctx, platform::Service& service, uint32_t wanted,
                         std::chrono::milliseconds interval) {
  for (;;) {
    auto st = service.QueryStatus();
    if (!st.ok()) return st.error();
    if (st->state == wanted) return base::Ok();
    if (ctx.WaitFor(interval)) return *ctx.Err();
  }
}

namespace {

struct ServiceInput {
  std::string Name;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
  }
};

bool validServiceName(const std::string& name) {
  static const std::regex kName("[A-Za-z0-9_. -]{1,256}");
  return std::regex_match(name, kName) && base::TrimSpace(name) == name;
}

base::Status stopAndWait(const base::Context& ctx, platform::Service& svc) {
  ZK_RETURN_IF_ERROR(svc.Stop());
  return waitService(ctx, svc, platform::kServiceStopped);
}

base::Status startAndWait(const base::Context& ctx, platform::Service& svc) {
  ZK_RETURN_IF_ERROR(svc.Start());
  return waitService(ctx, svc, platform::kServiceRunning);
}

}  // namespace

JobResult Service(const base::Context& ctx, const JobRequest& request) {
  return Service(ctx, request, platform::ConnectServiceManager);
}

JobResult Service(const base::Context& parent, const JobRequest& request,
                  const platform::ServiceManagerFactory& connect) {
  // Bounded so that the deadline stays representable (about 31 years).
  int64_t seconds = std::min<int64_t>(request.TimeoutSeconds, 1000000000);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(seconds));
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  ServiceInput input;
  if (!base::json::Unmarshal(request.ArgumentsJSON, input).ok() || !validServiceName(input.Name)) {
    return wire::FailureResult(wire::kStateDenied, "service_input_invalid",
                               "a valid exact service name is required");
  }
  auto manager = connect();
  if (!manager.ok()) return failed("service_manager", &manager.error());
  auto opened = (*manager)->Open(input.Name);
  if (!opened.ok()) return failed("service_not_found", &opened.error());
  platform::Service& svc = **opened;

  std::string action = request.Profile.starts_with("service.")
                           ? request.Profile.substr(std::string_view("service.").size())
                           : std::string();
  base::Status done;
  if (action == "stop") {
    done = stopAndWait(ctx, svc);
  } else if (action == "start") {
    done = startAndWait(ctx, svc);
  } else if (action == "restart") {
    auto st = svc.QueryStatus();
    if (!st.ok()) {
      done = st.error();
    } else {
      if (st->state != platform::kServiceStopped) done = stopAndWait(ctx, svc);
      if (done.ok()) done = startAndWait(ctx, svc);
    }
  } else if (action != "status") {
    return wire::FailureResult(wire::kStateDenied, "profile_denied", "unknown service action");
  }
  if (!done.ok()) return failed("service_action_failed", &done.error());

  auto st = svc.QueryStatus();
  if (!st.ok()) return failed("service_query_failed", &st.error());
  Json object = Json::object();
  object["name"] = input.Name;
  object["state"] = ServiceStateName(st->state);
  object["process_id"] = st->process_id;
  object["win32_exit_code"] = st->win32_exit_code;
  object["action"] = action;
  object["observed_at"] = base::Time::Now().Format();
  return succeeded(object);
}

// ----- restart -----

RestartFunctions SystemRestart() {
  return {platform::EnableShutdownPrivilege, platform::RequestRestart};
}

JobResult Reboot(const base::Context& ctx, const JobRequest& request) {
  return Reboot(ctx, request, SystemRestart());
}

JobResult Reboot(const base::Context& ctx, const JobRequest& /*request*/,
                 const RestartFunctions& restart) {
  if (auto err = ctx.Err()) {
    return wire::FailureResult(wire::kStateCanceled, "canceled", err->Text());
  }
  if (auto st = restart.enable_privilege(); !st.ok()) return failed("reboot_failed", &st.error());
  if (auto st = restart.request_restart(kRestartMessage); !st.ok()) {
    if (st.error().Text().empty()) {
      return wire::FailureResult(wire::kStateFailed, "reboot_failed",
                                 "Windows rejected the restart request");
    }
    return failed("reboot_failed", &st.error());
  }
  Json object = Json::object();
  object["restart_requested"] = true;
  object["requested_at"] = base::Time::Now().Format();
  return succeeded(object);
}

// ----- job window -----

std::pair<bool, JobResult> ValidateWindow(base::Time now, const JobRequest& request) {
  if (request.NotBefore.IsZero() || request.ExpiresAt.IsZero() ||
      !(request.ExpiresAt > request.NotBefore)) {
    return {false, wire::FailureResult(wire::kStateDenied, "invalid_schedule",
                                       "not_before and expires_at are required")};
  }
  if (now < request.NotBefore) {
    return {false,
            wire::FailureResult(wire::kStateDeferred, "not_before", "job is not eligible yet")};
  }
  // Whole seconds left, rounded down: at least timeout_seconds of them means the full time-out
  // fits before the window closes.
  bool fits = now < request.ExpiresAt && request.TimeoutSeconds > 0 &&
              request.ExpiresAt.Sub(now).count() / 1000000000 >= request.TimeoutSeconds;
  if (!fits) {
    return {false,
            wire::FailureResult(wire::kStateDenied, "expired", "job authorization window expired")};
  }
  return {true, JobResult{}};
}

}  // namespace zelkaro::livecap
