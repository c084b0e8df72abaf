#include "tests/integration/harness.h"

#include <cstdlib>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace zelkaro::itest {

namespace fs = platform::fs;

std::string AgentBin() { return ZK_AGENT_BIN; }
std::string RecoveryBin() { return ZK_RECOVERY_BIN; }
std::string BrokerBin() { return ZK_BROKER_BIN; }
std::string ConfigBin() { return ZK_CONFIG_BIN; }

namespace {
// "env NAME=value ... program args..." so the child gets its own environment.
platform::ProcessSpec Spec(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.args = env;
  spec.args.insert(spec.args.end(), argv.begin(), argv.end());
  spec.containment = platform::Containment::kProcessGroup;
  spec.drain_grace = std::chrono::milliseconds(200);
  spec.limit_memory = false;  // the programs are not jobs (and may run under a sanitizer)
  return spec;
}
}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  CommandResult r;
  auto spec = Spec(argv, env);
  spec.on_stdout = [&](std::string_view s) { r.out.append(s); };
  spec.on_stderr = [&](std::string_view s) { r.err.append(s); };
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  auto outcome = platform::RunProcess(ctx, spec);
  cancel();
  r.exit_code = outcome.exited ? outcome.exit_code : -1;
  return r;
}

Proc::Proc(std::vector<std::string> argv, std::vector<std::string> env) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  kill_ = cancel;
  thread_ = std::thread([this, ctx = ctx, spec = Spec(argv, env)]() mutable {
    auto append = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(s);
      cv_.notify_all();
    };
    spec.on_stdout = append;
    spec.on_stderr = append;
    spec.on_started = [this](int pid) {
      std::lock_guard<std::mutex> lock(mu_);
      pid_ = pid;
      cv_.notify_all();
    };
    auto outcome = platform::RunProcess(ctx, spec);
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    exit_code_ = outcome.exited ? outcome.exit_code : -1;
    cv_.notify_all();
  });
}

Proc::~Proc() { Kill(); }

void Proc::Kill() {
  if (kill_) kill_();
  if (thread_.joinable()) thread_.join();
}

int Proc::Pid() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, 30s, [&] { return pid_ > 0 || exited_; });
  return pid_;
}

void Proc::RequestStop() {
  if (int pid = Pid(); pid > 0) (void)platform::RequestStop(pid);
}

size_t Proc::WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t pos = std::string::npos;
  cv_.wait_for(lock, timeout, [&] {
    pos = output_.find(needle, from);
    return pos != std::string::npos || exited_;
  });
  if (pos == std::string::npos) pos = output_.find(needle, from);
  return pos == std::string::npos ? pos : pos + needle.size();
}

size_t Proc::Count(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t p = output_.find(needle); p != std::string::npos; p = output_.find(needle, p + 1))
    ++n;
  return n;
}

std::string Proc::Output() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

bool Proc::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

bool Proc::Exited() {
  std::lock_guard<std::mutex> lock(mu_);
  return exited_;
}

int Proc::ExitCode() {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_code_;
}

TempDir::TempDir() : path_(*fs::MakeTempDir("zk-it-")) {}
TempDir::~TempDir() {
  if (std::getenv("ZK_KEEP_TEMP") == nullptr) (void)fs::RemoveAll(path_);
}
std::string TempDir::Sub(const std::string& rel) const { return path_ + "/" + rel; }

Broker::Broker(const std::string& dir, std::vector<std::string> serve_flags) : dir_(dir) {
  auto init = RunCommand({BrokerBin(), "init", dir_});
  if (init.exit_code != 0) throw std::runtime_error("devbroker init failed: " + init.err);
  Start(std::move(serve_flags));
}

Broker::~Broker() { Stop(); }

void Broker::Start(std::vector<std::string> serve_flags) {
  std::vector<std::string> argv = {BrokerBin(), "serve", dir_};
  if (port_.empty()) {
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  } else {
    argv.insert(argv.end(), {"--listen", "127.0.0.1:" + port_});
  }
  argv.insert(argv.end(), serve_flags.begin(), serve_flags.end());
  proc_ = std::make_unique<Proc>(argv);
  size_t at = proc_->WaitFor("serving broker=", 30s);
  if (at == std::string::npos)
    throw std::runtime_error("devbroker did not start: " + proc_->Output());
  std::string out = proc_->Output();
  size_t end = out.find_first_of(" \n", at);
  url_ = out.substr(at, end - at);
  size_t colon = url_.rfind(':');
  port_ = url_.substr(colon + 1, url_.find('/', colon) - colon - 1);
}

void Broker::Stop() {
  if (proc_) proc_->Kill();
}

CommandResult Broker::Cli(const std::string& command, std::vector<std::string> args,
                          std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {BrokerBin(), command, dir_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, {}, timeout);
}

void WriteAgentConfig(const std::string& path, const std::string& agent_id, const std::string& port,
                      const std::string& file_transfer) {
  std::string json = R"({
  "agent_id": ")" + agent_id +
                     R"(",
  "machine_name": "integration host",
  "server": {"address": "127.0.0.1", "port": )" +
                     port + R"(, "path": "/v1/agent", "tls_server_name": "localhost"},
  "file_transfer": )" +
                     file_transfer +
                     R"(,
  "update": {"enabled": false, "public_key_file": ""},
  "metadata": {"customer_name": "Integration", "tags": ["test"]}
}
)";
  (void)fs::MkdirAll(fs::Dir(path), fs::kPrivate);
  (void)fs::WriteFile(path, json, fs::kPublic);
}

Agent::Agent(const std::string& root, const std::string& agent_id, const Broker& broker)
    : root_(root), id_(agent_id) {
  WriteAgentConfig(ConfigPath(), agent_id, broker.Port());
  (void)fs::WriteFile(CaPath(), *fs::ReadFile(broker.dir() + "/root-ca.pem"), fs::kPublic);
}

std::vector<std::string> Agent::Env() const {
  return {"ProgramData=" + root_ + "/pd", "ZELKARO_MACHINE_KEY_FILE=" + root_ + "/machine-key/key",
          "ZELKARO_DEV_TIMINGS=" + timings, "INVOCATION_ID=", "NOTIFY_SOCKET="};
}

Proc& Agent::Start(std::vector<std::string> flags, std::vector<std::string> extra_env) {
  std::vector<std::string> argv = {binary.empty() ? AgentBin() : binary, "-config", ConfigPath(),
                                   "-ca", CaPath()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::vector<std::string> env = Env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());  // env(1) lets later entries win
  proc_ = std::make_unique<Proc>(argv, env);
  return *proc_;
}

void Agent::Kill() {
  if (proc_) proc_->Kill();
}

base::Status Agent::TrustPackageKey(const Broker& broker) {
  namespace fs = platform::fs;
  const std::string key_file = fs::Join(fs::Dir(ConfigPath()), "update-public-key.pem");
  ZK_ASSIGN_OR_RETURN(std::string key, fs::ReadFile(broker.dir() + "/update-public-key.pem"));
  ZK_RETURN_IF_ERROR(fs::WriteFile(key_file, key, fs::kPublic));
  ZK_ASSIGN_OR_RETURN(std::string config, fs::ReadFile(ConfigPath()));
  const std::string no_key = R"("public_key_file": "")";
  const size_t at = config.find(no_key);
  if (at == std::string::npos) return base::Error("agent.json names a trust key already");
  config.replace(at, no_key.size(), R"("public_key_file": ")" + key_file + "\"");
  return fs::WriteFile(ConfigPath(), config, fs::kPublic);
}

base::Status Agent::EnableUpdates(const Broker& broker) {
  ZK_RETURN_IF_ERROR(TrustPackageKey(broker));
  ZK_ASSIGN_OR_RETURN(std::string config, fs::ReadFile(ConfigPath()));
  const std::string off = R"("enabled": false, "public_key_file")";
  const size_t at = config.find(off);
  if (at == std::string::npos) return base::Error("agent.json has updates on already");
  config.replace(at, off.size(), R"("enabled": true, "public_key_file")");
  return fs::WriteFile(ConfigPath(), config, fs::kPublic);
}

base::json::Json Parse(const CommandResult& r) {
  auto parsed = base::json::Parse(r.out);
  return parsed.ok() ? *parsed : base::json::Json(r.err + r.out);
}

std::string StrippedProgram(const std::string& program, const std::string& scratch) {
  if (RunCommand({"objcopy", "--strip-debug", program, scratch}).exit_code == 0) {
    return *platform::fs::ReadFile(scratch);
  }
  return *platform::fs::ReadFile(program);
}

long ProcStatusKb(int pid, const std::string& field) {
  auto text = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return -1;
  for (const auto& line : base::Split(*text, '\n')) {
    if (line.starts_with(field + ":")) {
      return std::stol(base::TrimSpace(line.substr(field.size() + 1)));
    }
  }
  return -1;
}

}  // namespace zelkaro::itest
