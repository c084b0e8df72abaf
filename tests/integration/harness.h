// Running the real programs for end-to-end tests: background processes with captured output,
// one-shot commands, and a development broker plus agent set up in a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace zelkaro::itest {

using namespace std::chrono_literals;

std::string AgentBin();
std::string RecoveryBin();
std::string BrokerBin();
std::string ConfigBin();

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after timeout). env entries are "NAME=value".
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = 120s);

// A program running in the background; output of both streams is collected.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Waits until the combined output contains needle (searching from offset from); returns the
  // position after it, or std::string::npos on time-out or when the process ended first.
  size_t WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 30s,
                 size_t from = 0);
  // Number of times needle occurs in the output.
  size_t Count(const std::string& needle);
  std::string Output();
  // Kills the whole process tree at once (SIGKILL) and waits for it.
  void Kill();
  // The program's process identifier once it runs (waits up to 30 s), or -1.
  int Pid();
  // Asks the program to stop (SIGTERM) without waiting.
  void RequestStop();
  // Waits for the process to end by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds timeout);
  bool Exited();
  int ExitCode();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool exited_ = false;
  int exit_code_ = -1;
  int pid_ = -1;
  base::CancelFunc kill_;
  std::thread thread_;
};

// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

// A development broker in its own directory.
class Broker {
 public:
  explicit Broker(const std::string& dir, std::vector<std::string> serve_flags = {});
  ~Broker();
  void Start(std::vector<std::string> serve_flags);
  void Stop();
  const std::string& dir() const { return dir_; }
  std::string Url() const { return url_; }  // wss://127.0.0.1:PORT/v1/agent
  std::string Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/root-ca.pem"; }
  Proc& proc() { return *proc_; }
  // Runs "zelkaro-devbroker <command> <dir> args...".
  CommandResult Cli(const std::string& command, std::vector<std::string> args,
                    std::chrono::milliseconds timeout = 120s);

 private:
  std::string dir_;
  std::string url_, port_;
  std::unique_ptr<Proc> proc_;
};

// An agent installation: agent.json and root-ca.pem in an install directory, its own state
// directory (ProgramData) and machine key, short development timings.
class Agent {
 public:
  Agent(const std::string& root, const std::string& agent_id, const Broker& broker);
  // Starts the agent (console operation) with extra flags; extra_env entries ("NAME=value") are
  // added to Env() and win over it.
  Proc& Start(std::vector<std::string> flags = {}, std::vector<std::string> extra_env = {});
  void Kill();
  // Installs the broker's public package key beside agent.json as the agent's trust key (before
  // Start).
  base::Status TrustPackageKey(const Broker& broker);
  // Trusts the broker's package key and turns updates on in agent.json (before Start).
  base::Status EnableUpdates(const Broker& broker);
  std::vector<std::string> Env() const;
  std::string StateDir() const { return root_ + "/pd/Brackwell/Zelkaro"; }
  std::string ConfigPath() const { return root_ + "/install/agent.json"; }
  std::string CaPath() const { return root_ + "/install/root-ca.pem"; }
  std::string LedgerPath() const { return StateDir() + "/jobs.db"; }
  const std::string& id() const { return id_; }
  Proc& proc() { return *proc_; }
  std::string timings = "auth_retry=1s,backoff_max=2s,read_deadline=4s,ping=1s";
  std::string binary;  // the executable Start runs: the build's agent when empty

 private:
  std::string root_, id_;
  std::unique_ptr<Proc> proc_;
};

// A command's standard output as JSON; when it is not JSON, a JSON string of the command's error
// and output (which shows in a failed check).
base::json::Json Parse(const CommandResult& r);

// The program's bytes without its debugging sections, as an installation carries it (objcopy
// writes the stripped copy to scratch); the program itself when objcopy is missing.
std::string StrippedProgram(const std::string& program, const std::string& scratch);

// A field of /proc/<pid>/status in kB, or -1.
long ProcStatusKb(int pid, const std::string& field);

// Polls cond every 20 ms until it holds or timeout passes; returns its last value.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 60s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Writes an agent.json pointing at host:port with TLS name "localhost" (and the given
// "file_transfer" section).
void WriteAgentConfig(
    const std::string& path, const std::string& agent_id, const std::string& port,
    const std::string& file_transfer = R"({"enabled": false, "roots": [], "max_bytes": 0})");

}  // namespace zelkaro::itest
