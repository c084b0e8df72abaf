// zelkaro-config: writes agent.json for the installer, resets the agent's client identity and
// prepares older wrapper-based service installations for takeover.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/agentconfig.h"
#include "base/flags.h"
#include "base/result.h"
#include "platform/service.h"

namespace zelkaro::configtool {

// The command line.
struct Options {
  std::string out;
  std::string agent_id;
  std::string machine_name;
  std::string server;
  uint64_t port = 0;
  std::string tls_server_name;
  std::string secondary_server;
  std::string secondary_tls_server_name;
  std::string customer;
  bool prepare_services = false;
  std::string state_root;
};

// Declares the program's flags with their defaults and help texts.
void RegisterFlags(base::FlagSet& flags, Options* opts);

// "a_" + the upper-cased host name with every run of characters other than letters, digits,
// underscore and hyphen turned into one underscore, underscores stripped at both ends.
std::string DeriveAgentID(std::string_view host_name);

// The directory that file jobs may use, as written into a new agent.json for the given
// operating system ("windows" gets the fixed ProgramData path).
std::string TransferRoot(std::string_view os);

// The record a run writes, before validation. host_name may be empty.
agentconfig::Config BuildConfig(const Options& opts, const std::string& host_name,
                                std::string_view os);

// Identity files removed by an identity reset, relative to the state root, in removal order.
std::vector<std::string> IdentityFiles(std::string_view os);

// Removes the identity files under state_root in order; missing files are skipped, any other
// error is returned at once.
base::Status resetIdentity(const std::string& state_root, std::string_view os);

// Time source for waiting on a stopping service.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};
Clock& RealClock();

inline constexpr std::chrono::milliseconds kStopPollInterval{250};
inline constexpr std::chrono::seconds kStopWaitLimit{30};

// One service that an older installation registered, and the markers that identify its
// wrapper executable in the registered program path.
struct LegacyService {
  std::string name;
  std::vector<std::string> markers;
  bool remove = false;  // deleted after stopping; the others stay for the installer
};
const std::vector<LegacyService>& LegacyServices();

// Stops the legacy services found in mgr and deletes the legacy recovery service.
base::Status prepareLegacyServices(platform::ServiceManager& mgr, Clock& clock);

// What a run uses from the machine; tests replace the parts they need.
struct Environment {
  std::function<base::Result<std::string>()> host_name;
  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> connect_services;
  Clock* clock = nullptr;
  std::string os;
};

// Runs the program with parsed flags; returns the exit status (0 or 1). Normal output goes to
// out, fatal errors (with the local date and time in front) to err.
int Run(const Options& opts, const Environment& env, std::ostream& out, std::ostream& err);

}  // namespace zelkaro::configtool
