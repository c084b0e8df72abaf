#include "recovery.h"

#include <atomic>
#include <memory>
#include <thread>

#include "agentidentity/agentidentity.h"
#include "base/json.h"
#include "base/strings.h"
#include "executor/executor.h"
#include "ids/ids.h"
#include "logrotate/log.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "official.h"
#include "platform/fs.h"
#include "platform/reboot.h"
#include "platform/system.h"
#include "transfer/paths.h"
#include "updater/update.h"

namespace zelkaro::recovery {

using base::Error;
using base::Result;
using base::Status;
using logrotate::Logf;
namespace json = base::json;
namespace fs = platform::fs;

namespace {

constexpr const char* kLogNames[] = {
    "agent.log",
    "agent-console.log",
    "agent-service.log",
    "watchdog.log",
    "watchdog-console.log",
    "watchdog-service.log",
    "watchdog-repair-audit.log",
};

constexpr int kStopPolls = 90;  // 45 seconds at one query every 500 ms
constexpr std::chrono::milliseconds kStopPoll{500};

std::function<std::string(const std::string&)> EnvOrProcess(
    const std::function<std::string(const std::string&)>& getenv) {
  if (getenv) return getenv;
  return [](const std::string& name) { return platform::GetEnv(name); };
}

const char* StateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "STOPPED";
    case platform::kServiceStartPending:
      return "START_PENDING";
    case platform::kServiceStopPending:
      return "STOP_PENDING";
    case platform::kServiceRunning:
      return "RUNNING";
    case platform::kServiceContinuePending:
      return "CONTINUE_PENDING";
    case platform::kServicePausePending:
      return "PAUSE_PENDING";
    case platform::kServicePaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

struct LogArgs {
  std::string name;
  int64_t lines = 0;  // accepted, without effect
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("lines", lines);
  }
};

struct ServiceArgs {
  std::string action;
  template <class V>
  void Fields(V& v) {
    v("action", action);
  }
};

wire::JobResult Succeeded() {
  wire::JobResult r;
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  return r;
}

wire::JobResult Failed(std::string_view code, std::string_view message) {
  return wire::FailureResult(wire::kStateFailed, code, message);
}

wire::JobResult LogTail(const RecoveryEnv& env, const wire::JobRequest& request) {
  LogArgs args;
  if (!json::Unmarshal(request.ArgumentsJSON, args).ok()) args.name.clear();
  auto path = recoveryLogPath(env.root, args.name, EnvOrProcess(env.getenv));
  if (!path.ok()) return Failed("log_denied", path.error().Text());
  auto tail = fs::ReadFileSuffix(*path, kLogTail);
  if (!tail.ok()) return Failed("log_read_failed", tail.error().Text());
  wire::JobResult r = Succeeded();
  r.Stdout = std::move(*tail);
  return r;
}

wire::JobResult Status_(updater::ServiceControl& services, const RecoveryEnv& env) {
  json::Json files = json::Json::object();
  for (const char* name : {kAgentExecutableName, "agent.json", updater::kUpdateKeyFile}) {
    auto hex = fs::HashFile(fs::Join(env.root, name));
    if (hex.ok()) files[name] = *hex;
  }
  json::Json result = json::Json::object();
  result["files"] = json::SortedObject(files);
  result["recovery_version"] = kVersion;
  result["service"] = serviceQuery(services, updater::kAgentServiceName);
  result["watchdog_version"] = kVersion;
  wire::JobResult r = Succeeded();
  r.Result = json::RawJson(json::Dump(json::SortedObject(result)));
  return r;
}

// The lifecycle transaction for a service change; null in service mode.
Result<updater::Transaction> Begin(const RecoveryEnv& env) {
  return updater::BeginLifecycleTransaction(EnvOrProcess(env.getenv));
}

wire::JobResult ServiceControl_(updater::ServiceControl& services, const RecoveryEnv& env,
                                const wire::JobRequest& request) {
  ServiceArgs args;
  bool decoded = json::Unmarshal(request.ArgumentsJSON, args).ok();
  if (!decoded || (args.action != "start" && args.action != "stop" && args.action != "restart")) {
    return Failed("recovery_input_invalid", "action must be start, stop, or restart");
  }
  if (!request.ConfirmationGranted) {
    return Failed("confirmation_required", "broker confirmation required");
  }
  auto transaction = Begin(env);
  if (!transaction.ok()) return Failed("service_control_busy", transaction.error().Text());
  auto st = recoveryServiceActionWithTransaction(transaction->get(), services, args.action);
  if (*transaction) (*transaction)->Close();
  if (!st.ok()) return Failed("service_control_failed", st.error().Text());
  wire::JobResult r = Succeeded();
  r.Result = json::RawJson(R"({"service":"zelkaroAgent"})");
  return r;
}

wire::JobResult Update(updater::ServiceControl& services, const RecoveryEnv& env,
                       const wire::JobRequest& request) {
  if (!request.ConfirmationGranted) {
    return Failed("confirmation_required", "broker confirmation required");
  }
  auto transaction = Begin(env);
  if (!transaction.ok()) return Failed("update_busy", transaction.error().Text());
  updater::LifecycleTransaction* t = transaction->get();
  const std::string target = fs::Join(env.root, kAgentExecutableName);
  auto result = [&]() -> wire::JobResult {
    auto staged = updater::Stage(target, fs::Join(env.root, updater::kUpdateKeyFile),
                                 request.DataBase64, request.SHA256, request.SignatureBase64);
    if (!staged.ok()) return Failed("signed_update_rejected", staged.error().Text());
    if (auto st = recoveryServiceActionWithTransaction(t, services, "stop"); !st.ok()) {
      return Failed("service_stop_failed", st.error().Text());
    }
    // From here the agent's service is started again whatever happens.
    struct StartOnExit {
      updater::LifecycleTransaction* t;
      updater::ServiceControl& services;
      ~StartOnExit() { (void)recoveryServiceActionWithTransaction(t, services, "start"); }
    } start_on_exit{t, services};
    if (auto st = updater::ApplyStaged(*staged, target); !st.ok()) {
      return Failed("update_apply_failed", st.error().Text());
    }
    if (auto st = recoveryServiceActionWithTransaction(t, services, "start"); !st.ok()) {
      return Failed("service_start_failed", st.error().Text());
    }
    wire::JobResult r = Succeeded();
    r.Result = json::RawJson(R"({"updated":true})");
    return r;
  }();
  if (t != nullptr) t->Close();
  return result;
}

}  // namespace

Result<std::string> recoveryLogPath(const std::string& executable_root, const std::string& name,
                                    const std::function<std::string(const std::string&)>& getenv) {
  bool known = false;
  for (const char* n : kLogNames) known = known || name == n;
  if (!known) return Error("log name denied");
  std::string root = transfer::CleanPath(executable_root, platform::kOsName);
  std::string dir = root;
  if (EnvOrProcess(getenv)(updater::kLaunchModeVariable) == updater::kCronLaunchMode) {
    if (fs::Base(root) != "bin") {
      return Error("TrueNAS recovery executable root is not the runtime bin directory");
    }
    dir = fs::Join(fs::Dir(root), "logs");
  }
  return fs::Join(dir, name);
}

std::string serviceQuery(updater::ServiceControl& services, const std::string& name) {
  std::string text;
  Status st = services.withService(name, false, [&](platform::Service& s) -> Status {
    ZK_ASSIGN_OR_RETURN(auto status, s.QueryStatus());
    text = "SERVICE_NAME: " + name +
           "\n        STATE              : " + std::to_string(status.state) + "  " +
           StateName(status.state) +
           "\n        WIN32_EXIT_CODE    : " + std::to_string(status.win32_exit_code) +
           "\n        PID                : " + std::to_string(status.process_id);
    return base::Ok();
  });
  if (!st.ok()) return "unknown: " + base::TrimSpace(st.error().Text());
  return text;
}

Status serviceAction(updater::ServiceControl& services, const std::string& name,
                     const std::string& action) {
  // One control; stopping a stopped service and starting a running one are not failures.
  auto control = [&](const std::string& command) -> Status {
    Status st = services.withService(name, false, [&](platform::Service& s) -> Status {
      ZK_ASSIGN_OR_RETURN(auto status, s.QueryStatus());
      if (command == "stop") {
        if (status.state == platform::kServiceStopped ||
            status.state == platform::kServiceStopPending) {
          return base::Ok();
        }
        return s.Stop();
      }
      if (status.state == platform::kServiceRunning ||
          status.state == platform::kServiceStartPending) {
        return base::Ok();
      }
      return s.Start();
    });
    if (!st.ok()) return Error("sc " + command + ": " + base::TrimSpace(st.error().Text()));
    return base::Ok();
  };
  if (action == "stop" || action == "restart") {
    ZK_RETURN_IF_ERROR(control("stop"));
    std::string last = serviceQuery(services, name);
    for (int i = 0; i < kStopPolls && last.find("STOPPED") == std::string::npos; ++i) {
      services.Sleep(kStopPoll);
      last = serviceQuery(services, name);
    }
    if (last.find("STOPPED") == std::string::npos) {
      return Error("service " + name + " did not stop within 45 seconds: " + last);
    }
  }
  if (action == "start" || action == "restart") return control("start");
  return base::Ok();
}

Status recoveryServiceActionWithTransaction(updater::LifecycleTransaction* transaction,
                                            updater::ServiceControl& services,
                                            const std::string& action) {
  if (transaction != nullptr) return transaction->AgentServiceAction(action);
  return serviceAction(services, updater::kAgentServiceName, action);
}

wire::JobResult executeRecoveryReboot(const RecoveryEnv& env, const wire::JobRequest& request) {
  if (!request.ConfirmationGranted) {
    return Failed("confirmation_required", "broker confirmation required");
  }
  Status st = env.restart
                  ? env.restart()
                  : platform::RequestDelayedRestart(kRebootMessage, std::chrono::seconds(5));
  if (!st.ok()) return Failed("reboot_failed", st.error().Text());
  return Succeeded();
}

wire::JobResult executeRecoveryBreakglass(const base::Context& ctx,
                                          const wire::JobRequest& request) {
  if (request.Profile != "recovery.powershell" || !request.ConfirmationGranted ||
      base::TrimSpace(request.Script).empty()) {
    return wire::FailureResult(wire::kStateDenied, "confirmation_required",
                               "exact PowerShell broker confirmation required");
  }
#ifdef _WIN32
  const std::string program = "powershell.exe";
  const std::vector<std::string> args = {
      "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
#else
  const std::string program = "/bin/sh";
  const std::vector<std::string> args = {"-s"};
#endif
  return executor::Run(ctx, program, args, request.Script,
                       std::chrono::seconds(request.TimeoutSeconds), request.OutputLimitBytes,
                       nullptr);
}

wire::JobResult executeRecovery(const base::Context& ctx, const RecoveryEnv& env,
                                const wire::JobRequest& request) {
  updater::ServiceControl system_services;
  updater::ServiceControl& services = env.services != nullptr ? *env.services : system_services;
  const std::string& p = request.Profile;
  if (p == "recovery.logs" || p == "watchdog.logs") return LogTail(env, request);
  if (p == "recovery.status") return Status_(services, env);
  if (p == "recovery.service") return ServiceControl_(services, env, request);
  if (p == "recovery.update") return Update(services, env, request);
  if (p == "recovery.reboot") return executeRecoveryReboot(env, request);
  if (p == "recovery.powershell" || p == "recovery.shell") {
    return executeRecoveryBreakglass(ctx, request);
  }
  return wire::FailureResult(wire::kStateDenied, "recovery_profile_denied",
                             "profile not available in recovery service");
}

std::chrono::seconds heartbeatInterval(int64_t heartbeat_seconds) {
  return std::chrono::seconds(heartbeat_seconds < 1 ? 30 : heartbeat_seconds);
}

wire::Hello BuildRecoveryHello(const agentconfig::Config& config) {
  wire::Hello h;
  h.Type = wire::kTypeHello;
  h.MessageID = ids::New("m_");
  h.BootstrapVersion = wire::kBootstrapVersion;
  h.Agent.ID = config.AgentID;
  h.Agent.MachineName = config.MachineName;
  h.Agent.Version = kVersion;
  h.Agent.Build = "watchdog";
  h.Agent.OS = platform::kOsName;
  h.Agent.OSVersion = platform::kOsName;
  h.Agent.Architecture = platform::kArchitecture;
  h.Agent.InstallMode = "service";
  h.Agent.ReleaseSequence = 0;
  for (int v : wire::SupportedMessageVersions()) h.SupportedMessageVersions.push_back(v);
  h.Capabilities = wire::WatchdogCapabilities();
  h.ConnectionNonce = ids::New("n_");
  return h;
}

Status run(const SessionParams& params) {
  auto pair = agentidentity::LoadPair(params.cert_file, params.key_file);
  if (!pair.ok()) return pair.error();
  auto ca = fs::ReadFile(params.ca_file);
  if (!ca.ok()) return ca.error();
  if (net::CountPemCertificates(*ca) == 0) return Error("invalid root CA");

  net::WsDialOptions dial;
  dial.tls = net::TlsClientConfig{*ca, params.tls_server_name, std::move(*pair)};
  const net::TlsClientConfig release_tls = dial.tls;
  dial.handshake_timeout = params.handshake_timeout;
  dial.read_limit = params.read_limit;
  auto dialed = net::WsConnection::Dial(params.stop, params.url, dial);
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<net::WsConnection> conn = std::move(*dialed);
  net::WsConnection* c = conn.get();
  auto on_stop = params.stop.OnDone([c] { c->Close(); });
  struct Unregister {
    const base::Context& ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{params.stop, on_stop};

  if (auto st = conn->WriteText(json::Marshal(BuildRecoveryHello(*params.config))); !st.ok()) {
    return st.error();
  }
  wire::Accept accept;
  auto first = conn->Read();
  if (!first.ok() || !json::Unmarshal(first->data, accept).ok() ||
      accept.OperatingMode != "recovery") {
    conn->Close();
    return Error("recovery session rejected");
  }
  const auto interval = heartbeatInterval(accept.HeartbeatSeconds);
  Logf("recovery session connected broker={} heartbeat={}s", base::Quote(params.url),
       interval.count());

  // Pings until the session ends; a ping that cannot be sent closes the connection, which ends
  // the read loop.
  auto [done, cancel_pings] = base::Context::WithCancel(base::Context::Background());
  base::CancelFunc end_pings = cancel_pings;
  std::thread pinger([c, done = done, interval] {
    while (!done.WaitFor(interval)) {
      if (!c->Ping(std::chrono::seconds(10), "watchdog").ok()) {
        c->Close();
        return;
      }
    }
  });
  // The official update loop of this session, woken by release announcements.
  UpdateTrigger trigger;
  auto [loop_ctx, cancel_loop] = base::Context::WithCancel(params.stop);
  base::CancelFunc end_loop = cancel_loop;
  std::thread official;
  if (!params.state.empty()) {
    OfficialEnv env;
    env.client.tls = release_tls;
    env.broker_url = params.url;
    env.config = params.config;
    env.root = params.env.root;
    env.state = params.state;
    env.services = params.env.services;
    env.getenv = params.env.getenv;
    if (params.official) params.official(env);
    official = std::thread(
        [env = std::move(env), loop_ctx = loop_ctx, &trigger, delay = params.official_delay] {
          officialUpdateLoop(loop_ctx, env, trigger, delay);
        });
  }
  auto finish = [&](Error err) -> Status {
    end_pings();
    pinger.join();
    end_loop();
    if (official.joinable()) official.join();
    conn->Close();
    return err;
  };

  for (;;) {
    auto msg = conn->Read();
    if (!msg.ok()) return finish(msg.error());
    wire::Envelope env;
    json::Json payload;
    bool has_payload = false;
    if (!wire::ReadEnvelope(msg->data, env, &payload, &has_payload).ok() ||
        !env.ValidateRead(has_payload).ok()) {
      continue;
    }
    if (env.Type == wire::kTypeReleaseOfficial) {
      if (params.on_release) params.on_release();
      trigger.Signal();
      continue;
    }
    if (env.Type != wire::kTypeRecoveryExecute) continue;
    wire::JobRequest request;
    if (!json::FromJson(payload, request).ok()) continue;
    Logf("recovery command job_id={} profile={}", base::Quote(request.JobID),
         base::Quote(request.Profile));
    wire::JobResult result = executeRecovery(base::Context::Background(), params.env, request);
    result.JobID = request.JobID;
    Logf("recovery command finished job_id={} state={}{}", base::Quote(request.JobID),
         base::Quote(result.State),
         result.ErrorCode.empty() ? "" : " error_code=" + base::Quote(result.ErrorCode));
    wire::Envelope reply = wire::NewEnvelope(wire::kTypeRecoveryResult, env.CorrelationID,
                                             json::RawJson(json::Marshal(result)));
    reply.Flags = {kUntrustedFlag};
    if (auto st = conn->WriteText(wire::MarshalEnvelope(std::move(reply))); !st.ok()) {
      return finish(st.error());
    }
  }
}

}  // namespace zelkaro::recovery
