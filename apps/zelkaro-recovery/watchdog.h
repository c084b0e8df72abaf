// zelkaro-recovery (installed as the watchdog): start-up, the service host and the endless loop
// over the broker's endpoints that keeps one recovery session at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "base/result.h"

namespace zelkaro::recovery {

inline constexpr const char* kServiceName = "zelkaroWatchdog";

// The state directory, shared with the agent (derived from the environment only).
std::string watchdogStateDir(const std::string& executable);

// Appends "<RFC 3339 time> <stage>: <error>" to watchdog-service-bootstrap.log in the state
// directory; failures are ignored.
void writeWatchdogBootstrapError(const std::string& stage, const std::string& error);

// The endpoint's wss URL with its path replaced by "/v1/recovery".
std::string recoveryURL(const std::string& endpoint_url);

// The loop over the endpoints, round-robin, one pass at a time and for ever (until stop): each
// pass makes sure the recovery identity exists (ensure), then runs one session (session); either
// failure is logged and the loop pauses before the next endpoint. pause returns false when the
// loop must end.
struct SessionLoop {
  std::vector<agentconfig::Endpoint> endpoints;
  std::function<base::Status(const agentconfig::Endpoint&)> ensure;
  std::function<base::Status(const agentconfig::Endpoint&, const std::string& recovery_url)>
      session;
  std::function<bool(std::chrono::milliseconds)> pause;
};
void runSessionLoop(const SessionLoop& loop, const base::Context& stop);

// The pause between passes: 3 + r seconds, r uniform in 0..7.
std::chrono::milliseconds sessionPause();

// The whole program with its arguments (without the program name); returns after a version
// switch or once stop has ended the loop; ends the process with status 1 on a fatal start-up
// error and 2 on a flag error.
int runWatchdog(const std::vector<std::string>& args, const base::Context& stop);

}  // namespace zelkaro::recovery
