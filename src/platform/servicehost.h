// Hosting a program as a service of the operating system's service manager.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelkaro::platform {

// Runs work on its own thread as the service called name: reports running once work has been
// started and hands it a context that ends at the first stop or shutdown request. At that request
// it reports stopping; the process then ends with status 0 as soon as work has returned, and at
// the latest stop_grace after the request (work still in progress is not drained). Work that
// returns before any request leaves the process running until one comes. Returns only when the
// process cannot be hosted (the caller reports that). Windows: the service control dispatcher;
// Linux: systemd notifications (READY=1, STOPPING=1) and SIGTERM/SIGINT as the stop request.
base::Status HostService(const std::string& name,
                         std::function<void(const base::Context& stop)> work,
                         std::chrono::milliseconds stop_grace);

}  // namespace zelkaro::platform
