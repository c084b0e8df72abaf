#include "updater/services.h"

#include <thread>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zelkaro::updater {

using base::Error;
using base::Status;
using namespace std::chrono_literals;

std::string watchdogExecutableName(std::string_view os) {
  return os == "windows" ? "zelkaro-watchdog.exe" : "zelkaro-watchdog";
}

ServiceControl::ServiceControl(platform::ServiceManagerFactory connect, Sleeper sleep)
    : connect_(connect ? std::move(connect)
                       : platform::ServiceManagerFactory(platform::ConnectServiceManager)),
      sleep_(sleep ? std::move(sleep)
                   : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {
}

Status ServiceControl::withService(const std::string& name, bool optional,
                                   const std::function<Status(platform::Service&)>& action) {
  ZK_ASSIGN_OR_RETURN(auto manager, connect_());
  auto service = manager->Open(name);
  if (!service.ok()) {
    if (optional) return base::Ok();
    return service.error();
  }
  return action(**service);
}

Status ServiceControl::stopService(const std::string& name, bool optional,
                                   std::chrono::milliseconds timeout) {
  return withService(name, optional, [&](platform::Service& s) -> Status {
    ZK_ASSIGN_OR_RETURN(auto st, s.QueryStatus());
    if (st.state == platform::kServiceStopped) return base::Ok();
    if (st.state != platform::kServiceStopPending) ZK_RETURN_IF_ERROR(s.Stop());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      sleep_(250ms);
      ZK_ASSIGN_OR_RETURN(st, s.QueryStatus());
      if (st.state == platform::kServiceStopped) return base::Ok();
    }
    return Error("timed out stopping " + name + " service");
  });
}

Status ServiceControl::startService(const std::string& name, bool optional) {
  return withService(name, optional, [&](platform::Service& s) -> Status {
    ZK_ASSIGN_OR_RETURN(auto st, s.QueryStatus());
    if (st.state == platform::kServiceRunning || st.state == platform::kServiceStartPending) {
      return base::Ok();
    }
    return s.Start();
  });
}

Status ServiceControl::stopAgentService(std::chrono::milliseconds timeout) {
  return stopService(kAgentServiceName, false, timeout);
}

Status ServiceControl::stopRecoveryService(std::chrono::milliseconds timeout) {
  ZK_RETURN_IF_ERROR(stopService(kWatchdogServiceName, true, timeout));
  return stopService(kLegacyRecoveryServiceName, true, timeout);
}

Status ServiceControl::startAgentService() { return startService(kAgentServiceName, false); }
Status ServiceControl::startRecoveryService() { return startService(kWatchdogServiceName, true); }

bool ServiceControl::serviceRunning(const std::string& name) {
  bool running = false;
  auto st = withService(name, false, [&](platform::Service& s) -> Status {
    ZK_ASSIGN_OR_RETURN(auto status, s.QueryStatus());
    running = status.state == platform::kServiceRunning;
    return base::Ok();
  });
  return st.ok() && running;
}

Status ServiceControl::startEndpointServices(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Error> last;
  while (std::chrono::steady_clock::now() < deadline) {
    bool watchdog = serviceRunning(kWatchdogServiceName);
    if (!watchdog) {
      if (auto st = startRecoveryService(); !st.ok()) last = st.error();
    }
    bool agent = serviceRunning(kAgentServiceName);
    if (!agent) {
      if (auto st = startAgentService(); !st.ok()) last = st.error();
    }
    if (watchdog && agent) return base::Ok();
    sleep_(500ms);
  }
  if (last) return Error::Wrap("endpoint services did not recover", *last);
  return Error("endpoint services did not reach running state");
}

Status ServiceControl::migrateWatchdogService(const std::string& install_dir) {
  ZK_ASSIGN_OR_RETURN(auto manager, connect_());
  platform::ServiceDefinition def;
  def.program = platform::fs::Join(install_dir, watchdogExecutableName(platform::kOsName));
  def.display_name = kWatchdogDisplayName;
  def.description = kWatchdogDescription;
  def.automatic_start = true;
  auto existing = manager->Open(kWatchdogServiceName);
  if (!existing.ok()) {
    if (!existing.error().Is(base::ErrorKind::kNotExist)) return existing.error();
    ZK_ASSIGN_OR_RETURN(auto created, manager->Create(kWatchdogServiceName, def));
    (void)created;
  } else {
    if (auto config = (*existing)->QueryConfig(); !config.ok()) return config.error();
    ZK_RETURN_IF_ERROR((*existing)->ChangeConfig(def));
  }
  auto legacy = manager->Open(kLegacyRecoveryServiceName);
  if (legacy.ok()) (void)(*legacy)->Delete();
  return base::Ok();
}

Status configureReciprocalRecovery(const std::string& install_dir) {
  const bool windows = std::string_view(platform::kOsName) == "windows";
  std::string script =
      platform::fs::Join(install_dir, windows ? "configure-recovery-permissions.ps1"
                                              : "configure-recovery-permissions.sh");
  auto info = platform::fs::Lstat(script);
  if (!info.ok() && info.error().Is(base::ErrorKind::kNotExist)) return base::Ok();
  platform::ProcessSpec spec;
  if (windows) {
    spec.program = "powershell.exe";
    spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
  } else {
    spec.program = "/bin/sh";
    spec.args = {script};
  }
  std::string output;
  auto capture = [&output](std::string_view s) {
    if (output.size() < 65536) output.append(s.substr(0, 65536 - output.size()));
  };
  spec.on_stdout = capture;
  spec.on_stderr = capture;
  platform::ProcessOutcome r = platform::RunProcess(base::Context::Background(), spec);
  std::optional<Error> err = r.error;
  if (!err && r.exit_code != 0) err = Error("exit status " + std::to_string(r.exit_code));
  if (err) {
    return Error("configure reciprocal recovery permissions: " + err->Text() + ": " + output);
  }
  return base::Ok();
}

}  // namespace zelkaro::updater
