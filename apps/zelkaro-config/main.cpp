// zelkaro-config: the configuration tool that the installer runs.
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "configtool.h"
#include "platform/service.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace zelkaro;
  base::FlagSet flags(argc > 0 ? argv[0] : "zelkaro-config");
  configtool::Options opts;
  configtool::RegisterFlags(flags, &opts);
  base::ParseFlagsOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  configtool::Environment env;
  env.host_name = platform::HostName;
  env.connect_services = platform::ConnectServiceManager;
  env.clock = &configtool::RealClock();
  env.os = platform::kOsName;
  return configtool::Run(opts, env, std::cout, std::cerr);
}
