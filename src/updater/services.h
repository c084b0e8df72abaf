// The system's services and the small service-control operations that updates use: stop with a
// deadline, start unless running, bring both services up, register or migrate the watchdog's
// service, and the installation's script that lets the two services recover each other.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/service.h"

namespace zelkaro::updater {

inline constexpr const char* kAgentServiceName = "zelkaroAgent";
inline constexpr const char* kWatchdogServiceName = "zelkaroWatchdog";
inline constexpr const char* kLegacyRecoveryServiceName = "zelkaroRecovery";
inline constexpr const char* kWatchdogDisplayName = "Brackwell Lunetra RMM - Zelkaro Watchdog";
inline constexpr const char* kWatchdogDescription =
    "Independent outbound Zelkaro repair and recovery watchdog";

// The watchdog's executable name in the install directory for an OS ("zelkaro-watchdog.exe" on
// Windows, "zelkaro-watchdog" elsewhere).
std::string watchdogExecutableName(std::string_view os);

class ServiceControl {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  explicit ServiceControl(platform::ServiceManagerFactory connect = {}, Sleeper sleep = {});

  // Opens the named service and runs action on it. A service that does not exist is success
  // when optional.
  base::Status withService(const std::string& name, bool optional,
                           const std::function<base::Status(platform::Service&)>& action);
  // Stops and waits (every 250 ms) until stopped: "timed out stopping <name> service".
  base::Status stopService(const std::string& name, bool optional,
                           std::chrono::milliseconds timeout);
  // Starts unless running or start-pending.
  base::Status startService(const std::string& name, bool optional);

  base::Status stopAgentService(std::chrono::milliseconds timeout);
  // The watchdog, then the legacy recovery service; both optional.
  base::Status stopRecoveryService(std::chrono::milliseconds timeout);
  base::Status startAgentService();
  base::Status startRecoveryService();
  // Exists and reports running; any error is false.
  bool serviceRunning(const std::string& name);
  // Starts whichever of the two is not running (every 500 ms) until both run: "endpoint services
  // did not recover: <last start error>" or "endpoint services did not reach running state".
  base::Status startEndpointServices(std::chrono::milliseconds timeout);

  // Registers the watchdog service for the executable in install_dir, or points an existing one
  // at it (quoted path, display name, description, automatic start; other settings kept), then
  // deletes the legacy recovery service. Neither starts nor stops anything.
  base::Status migrateWatchdogService(const std::string& install_dir);

  void Sleep(std::chrono::milliseconds d) const { sleep_(d); }

 private:
  platform::ServiceManagerFactory connect_;
  Sleeper sleep_;
};

// Runs the installation's recovery-permissions script when one is in install_dir: on Windows
// "configure-recovery-permissions.ps1" with PowerShell, elsewhere "configure-recovery-
// permissions.sh" with /bin/sh. Absent: nothing happens. A failing run gives "configure
// reciprocal recovery permissions: <error>: <output>".
base::Status configureReciprocalRecovery(const std::string& install_dir);

}  // namespace zelkaro::updater
