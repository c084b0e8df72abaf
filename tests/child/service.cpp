// A service for tests of the service manager: it runs until the manager asks it to stop. The
// service name is its first argument (default "zk-test-service").
#include <string>
#include <vector>

#include "platform/main.h"
#include "platform/servicehost.h"

namespace {

int Main(const std::vector<std::string>& args) {
  const std::string name = args.size() > 1 ? args[1] : "zk-test-service";
  auto st = zelkaro::platform::HostService(
      name, [](const zelkaro::base::Context& stop) { stop.Wait(); }, std::chrono::seconds(2));
  return st.ok() ? 0 : 1;
}

}  // namespace

ZELKARO_MAIN(Main)
