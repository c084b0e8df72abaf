// zelkaro-config: the configuration tool that the installer runs.
#include "platform/main.h"

#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "configtool.h"
#include "platform/service.h"
#include "platform/system.h"

namespace {

int Main(const std::vector<std::string>& argv) {
  using namespace zelkaro;
  base::FlagSet flags(argv.empty() ? "zelkaro-config" : argv[0]);
  configtool::Options opts;
  configtool::RegisterFlags(flags, &opts);
  base::ParseFlagsOrExit(
      flags, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));

  configtool::Environment env;
  env.host_name = platform::HostName;
  env.connect_services = platform::ConnectServiceManager;
  env.clock = &configtool::RealClock();
  env.os = platform::kOsName;
  return configtool::Run(opts, env, std::cout, std::cerr);
}

}  // namespace

ZELKARO_MAIN(Main)
