// Hosting a program as a service of the operating system's service manager.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace zelkaro::platform {

// Runs work on its own thread as the service called name: reports running once work has been
// started, waits for a stop or shutdown request, reports stopping and ends the process with
// status 0 after stop_grace (work in progress is not drained). Returns only when the process
// cannot be hosted (the caller reports that). Windows: the service control dispatcher;
// Linux: systemd notifications (READY=1, STOPPING=1) and SIGTERM/SIGINT as the stop request.
base::Status HostService(const std::string& name, std::function<void()> work,
                         std::chrono::milliseconds stop_grace);

}  // namespace zelkaro::platform
