// zelkaro-agent entry: console or service operation.
#include "platform/main.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent.h"
#include "platform/servicehost.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace {

int Main(const std::vector<std::string>& argv) {
  using namespace zelkaro;
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // The update process started by a service agent inherits a non-interactive session but must
  // run in the foreground: update-apply mode never goes to the service manager. Nor does a
  // version query, whoever started it.
  bool apply_update = !args.empty() && args[0] == "-apply-update";
  bool version_query = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-version" || a == "--version";
  });
  bool service = false;
  if (!apply_update && !version_query) {
    auto started = platform::StartedByServiceManager();
    if (!started.ok()) {
      agent::writeServiceBootstrapError("session detection", started.error().Text());
      service = true;
    } else {
      service = *started;
    }
  }
  if (!service) {
    // Console: a stop request (Ctrl-C, SIGTERM) ends the agent in order, like a service stop.
    auto stop = platform::StopContext(std::chrono::seconds(2));
    return agent::runAgent(args, stop.ok() ? *stop : base::Context::Background());
  }

  platform::SetEnv("ZELKARO_SERVICE", "1");
  auto st = platform::HostService(
      agent::kServiceName, [args](const base::Context& stop) { (void)agent::runAgent(args, stop); },
      std::chrono::seconds(2));
  agent::writeServiceBootstrapError("service dispatcher",
                                    st.ok() ? "service host ended" : st.error().Text());
  return 0;
}

}  // namespace

ZELKARO_MAIN(Main)
