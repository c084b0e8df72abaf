#include <unistd.h>

#include <thread>

#include "platform/servicehost.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace zelkaro::platform {

base::Status HostService(const std::string& /*name*/,
                         std::function<void(const base::Context& stop)> work,
                         std::chrono::milliseconds stop_grace) {
  auto stop = StopContext(stop_grace, [] { NotifyServiceManager("STOPPING=1"); });
  if (!stop.ok()) return stop.error();
  std::thread runner([&work, stop = *stop] { work(stop); });
  NotifyServiceManager("READY=1");
  runner.join();
  // Work that returned on its own (a restart request) leaves the process to the service manager,
  // which ends it with a stop request.
  stop->Wait();
  _exit(0);
}

}  // namespace zelkaro::platform
