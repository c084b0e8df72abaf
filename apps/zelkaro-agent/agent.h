// zelkaro-agent: start-up, the authorization loop and the reconnect loop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "base/result.h"

namespace zelkaro::agent {

inline constexpr const char* kVersion = "0.9.0";
inline constexpr const char* kServiceName = "zelkaroAgent";

// The state directory (derived from the environment only; the executable path is ignored).
std::string agentStateDir(const std::string& executable_path);
// "sha256:" and the 64 lower-case hexadecimal digits of the file's SHA-256.
base::Result<std::string> executableDigest(const std::string& path);
// "Windows %d.%d build %d" on Windows; "Linux %d.%d.%d" on Linux.
std::string operatingSystemVersion();
// Key files under the state directory by operating-system name.
std::string agentIdentityKeyPathForOS(const std::string& state_dir, std::string_view os);
std::string agentTransportKeyPathForOS(const std::string& state_dir, std::string_view os);

// The single endpoint of a -broker override, or the error "-broker must be a valid wss URL".
base::Result<agentconfig::Endpoint> brokerOverrideEndpoint(const std::string& url);

// Durations of the loops. The defaults are the product's; ZELKARO_DEV_TIMINGS (development and
// tests only, e.g. "auth_retry=1s,backoff_max=2s,read_deadline=3s,ping=1s,schedule=1s") shortens
// them.
struct Timings {
  std::chrono::milliseconds auth_retry{30000};
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{60000};
  std::chrono::milliseconds read_deadline{75000};
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds schedule_period{30000};  // between passes of the local scheduler
};
base::Result<Timings> TimingsFromText(std::string_view text);

// Appends "<RFC 3339 time> <stage>: <error>" to agent-service-bootstrap.log in the state
// directory; failures are ignored.
void writeServiceBootstrapError(const std::string& stage, const std::string& error);

// Runs the agent with its command-line arguments (without the program name). Returns after a
// version switch, a finished update-apply run, a restart request or the end of stop (then after
// an orderly end: jobs cancelled, ledger and log closed); ends the process with status 1 on a
// fatal error and 2 on a flag error.
int runAgent(const std::vector<std::string>& args, const base::Context& stop);

}  // namespace zelkaro::agent
