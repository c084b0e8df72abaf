// agent.json as the installer or anyone with write access to the install directory left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentconfig/agentconfig.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkaro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agentconfig::Config cfg;
  if (!base::json::Unmarshal(text, cfg, base::json::ReadOptions{.strict = true}).ok()) return 0;
  if (!cfg.Validate().ok()) return 0;
  // A valid configuration always yields at least one endpoint, and validates again unchanged.
  if (cfg.BrokerEndpoints().empty()) __builtin_trap();
  agentconfig::Config again = cfg;
  if (!again.Validate().ok() || base::json::Marshal(again) != base::json::Marshal(cfg)) {
    __builtin_trap();
  }
  return 0;
}
