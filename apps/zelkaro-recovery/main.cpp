// zelkaro-recovery entry: console or service operation.
#include "platform/main.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/servicehost.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "watchdog.h"

namespace {

int Main(const std::vector<std::string>& argv) {
  using namespace zelkaro;
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  bool service = false;
  auto started = platform::StartedByServiceManager();
  if (!started.ok()) {
    recovery::writeWatchdogBootstrapError("session detection", started.error().Text());
    service = true;
  } else {
    service = *started;
  }
  if (!service) {
    auto stop = platform::StopContext(std::chrono::seconds(2));
    return recovery::runWatchdog(args, stop.ok() ? *stop : base::Context::Background());
  }

  platform::SetEnv("ZELKARO_SERVICE", "1");
  auto st = platform::HostService(
      recovery::kServiceName,
      [args](const base::Context& stop) { (void)recovery::runWatchdog(args, stop); },
      std::chrono::seconds(2));
  recovery::writeWatchdogBootstrapError("service dispatcher",
                                        st.ok() ? "service host ended" : st.error().Text());
  return 0;
}

}  // namespace

ZELKARO_MAIN(Main)
