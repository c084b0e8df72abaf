// Command lines: the input split at NUL bytes into arguments for the agent's flag set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro::base;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  FlagSet fs("zelkaro-agent");
  std::string config, broker;
  bool version = false;
  int64_t pid = 0;
  uint64_t count = 0;
  fs.String("config", &config, "agent.json", "agent configuration JSON");
  fs.String("broker", &broker, "", "override configured wss broker URL");
  fs.Bool("version", &version, false, "show agent version and exit");
  fs.Int("parent-pid", &pid, 0, "internal update parent PID");
  fs.Uint("count", &count, 0, "a count");
  (void)fs.Parse(args);
  (void)fs.Usage();
  return 0;
}
