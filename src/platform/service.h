// The operating system's service manager: Windows service control manager, or systemd on
// Linux (services are systemd units named "<name>.service").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelkaro::platform {

// Service states as the Windows service control manager numbers them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

struct ServiceStatus {
  uint32_t state = 0;            // a ServiceState value (other values mean "unknown")
  uint32_t process_id = 0;       // main process, 0 when none
  uint32_t win32_exit_code = 0;  // last exit code reported by the service
};

struct ServiceConfig {
  std::string binary_path;  // program path with arguments as registered
  std::string display_name;
};

// What creating a service registers, and what changing one sets (every other setting is kept).
struct ServiceDefinition {
  std::string program;            // the program's full path
  std::vector<std::string> args;  // its arguments (none for the system's services)
  std::string display_name;
  std::string description;
  bool automatic_start = true;  // started at boot (Linux: enabled)
};

// An opened service. Errors are returned as they are; callers add their own codes.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<ServiceStatus> QueryStatus() = 0;
  virtual base::Result<ServiceConfig> QueryConfig() = 0;
  // Starts the service without arguments; starting a running service is an error.
  virtual base::Status Start() = 0;
  // Sends the stop control; stopping a service that is not running is an error.
  virtual base::Status Stop() = 0;
  // Removes the service registration.
  virtual base::Status Delete() = 0;
  // Sets the program, arguments, display name, description and start type; keeps every other
  // setting. Windows: the program path is written in double quotes. Linux: a drop-in file of the
  // unit replaces its ExecStart and Description, then the manager reloads.
  virtual base::Status ChangeConfig(const ServiceDefinition& definition) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Opens a service by name; kNotExist when there is no such service.
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  // Registers a new service that runs as the system's own account in a process of its own, and
  // opens it; kExist when the name is taken. Windows: own-process, error control "ignore",
  // LocalSystem. Linux: a unit file of its own that restarts the program whenever it ends, then
  // the manager reloads (and enables it for automatic start).
  virtual base::Result<std::unique_ptr<Service>> Create(const std::string& name,
                                                        const ServiceDefinition& definition) = 0;
};

// Connects to the local service manager. On Linux without a running systemd every service
// counts as absent. On Linux, when the environment variable ZELKARO_DEV_SERVICES names the control
// socket of a running zelkaro-devservices (the test suite's service supervisor), services are
// that supervisor's instead.
base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// Something that connects to a service manager: ConnectServiceManager, or a fake in tests.
using ServiceManagerFactory = std::function<base::Result<std::unique_ptr<ServiceManager>>()>;

}  // namespace zelkaro::platform
