// The agent and the watchdog installed as services of the test suite's service supervisor
// (zelkaro-devservices): each test target that includes this defines ZK_DEVSERVICES_BIN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {

class DevServices {
 public:
  // Starts the supervisor on dir with the environment its services inherit.
  DevServices(const std::string& dir, const std::vector<std::string>& env) : dir_(dir) {
    supervisor_ = std::make_unique<Proc>(
        std::vector<std::string>{ZK_DEVSERVICES_BIN, "-kill-after", "3s", dir}, env);
    started_ = Eventually([&] { return platform::fs::Exists(dir + "/control.sock"); }, 30s);
  }
  bool started() const { return started_; }
  Proc& supervisor() { return *supervisor_; }

  CommandResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {ZK_DEVSERVICES_BIN, dir_, "ctl"});
    return RunCommand(args);
  }
  // Creates and starts a service running program with the installation's configuration.
  bool Install(const std::string& name, const std::string& program, const std::string& config,
               const std::string& ca) {
    return Ctl({"create", name, program, "-config", config, "-ca", ca}).exit_code == 0 &&
           Ctl({"start", name}).exit_code == 0;
  }
  // The running service's process, or 0.
  int Pid(const std::string& name) {
    base::json::Json q = Parse(Ctl({"query", name}));
    return q.is_object() && q.value("state", 0) == 4 ? q.value("process_id", 0) : 0;
  }
  // Stops the supervisor and its services; true when it ended in time.
  bool Stop() {
    supervisor_->RequestStop();
    return supervisor_->WaitExit(30s);
  }

 private:
  std::string dir_;
  std::unique_ptr<Proc> supervisor_;
  bool started_ = false;
};

// The agent and the watchdog in the agent's installation directory, as a package carries them
// (without debugging sections).
struct InstalledPrograms {
  std::string agent_exe, watchdog_exe;
  std::string agent_bytes;  // what agent_exe holds
  bool ok = false;
};
inline InstalledPrograms InstallPrograms(const Agent& agent, const TempDir& tmp) {
  namespace fs = platform::fs;
  InstalledPrograms p;
  const std::string install = fs::Dir(agent.ConfigPath());
  p.agent_exe = install + "/zelkaro-agent";
  p.watchdog_exe = install + "/zelkaro-watchdog";
  p.agent_bytes = StrippedProgram(AgentBin(), tmp.Sub("agent-stripped"));
  p.ok = fs::WriteFile(p.agent_exe, p.agent_bytes, fs::kPublicExecutable).ok() &&
         fs::WriteFile(p.watchdog_exe, StrippedProgram(RecoveryBin(), tmp.Sub("watchdog-stripped")),
                       fs::kPublicExecutable)
             .ok();
  return p;
}

// The agent's entry in the broker's list of agents.
inline base::json::Json AgentEntry(Broker& broker, const std::string& id) {
  for (const auto& a : Parse(broker.Cli("agents", {}))) {
    if (a.value("agent_id", "") == id) return a;
  }
  return base::json::Json::object();
}

// Whether the file holds text.
inline bool FileHas(const std::string& path, const std::string& text) {
  auto content = platform::fs::ReadFile(path);
  return content.ok() && content->find(text) != std::string::npos;
}

}  // namespace zelkaro::itest
