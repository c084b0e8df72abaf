#include "configtool.h"

#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace zelkaro::configtool {

using base::Error;
using base::ErrorKind;
using base::Status;

void RegisterFlags(base::FlagSet& flags, Options* opts) {
  flags.String("out", &opts->out, "agent.json", "agent configuration output");
  flags.String("agent-id", &opts->agent_id, "", "unique agent ID");
  flags.String("machine-name", &opts->machine_name, "", "operator-visible machine name");
  flags.String("server", &opts->server, agentconfig::DefaultPrimaryBrokerHost(),
               "primary broker address");
  flags.Uint("port", &opts->port, 443, "broker port");
  flags.String("tls-server-name", &opts->tls_server_name, agentconfig::DefaultPrimaryBrokerHost(),
               "primary broker TLS server name");
  flags.String("secondary-server", &opts->secondary_server,
               agentconfig::DefaultSecondaryBrokerHost(),
               "secondary broker address; empty disables");
  flags.String("secondary-tls-server-name", &opts->secondary_tls_server_name,
               agentconfig::DefaultSecondaryBrokerHost(), "secondary broker TLS server name");
  flags.String("customer", &opts->customer, "", "customer name");
  flags.Bool("prepare-services", &opts->prepare_services, false,
             "remove legacy wrapper-based Agent services before MSI ownership");
  flags.String("state-root", &opts->state_root, "", "MSI-managed Agent data root");
}

namespace {
bool IdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
}  // namespace

std::string DeriveAgentID(std::string_view host_name) {
  std::string upper = base::ToUpper(host_name);
  std::string body;
  bool in_run = false;
  for (char c : upper) {
    if (IdentifierChar(c)) {
      body += c;
      in_run = false;
    } else if (!in_run) {
      body += '_';
      in_run = true;
    }
  }
  size_t begin = body.find_first_not_of('_');
  if (begin == std::string::npos) return "a_";
  size_t end = body.find_last_not_of('_');
  return "a_" + body.substr(begin, end - begin + 1);
}

std::string TransferRoot(std::string_view os) {
  if (os == "windows") return "C:\\ProgramData\\Brackwell\\Zelkaro\\Transfer";
  return platform::fs::Join(platform::StateDirectory(), "Transfer");
}

agentconfig::Config BuildConfig(const Options& opts, const std::string& host_name,
                                std::string_view os) {
  agentconfig::Config cfg;
  cfg.AgentID = base::TrimSpace(opts.agent_id).empty() ? DeriveAgentID(host_name) : opts.agent_id;
  cfg.MachineName = base::TrimSpace(opts.machine_name).empty() ? host_name : opts.machine_name;
  const auto port = static_cast<uint16_t>(opts.port);  // the low 16 bits
  cfg.Server = {opts.server, port, agentconfig::kDefaultPath, opts.tls_server_name};
  std::string secondary = base::TrimSpace(opts.secondary_server);
  if (!secondary.empty() && !base::EqualFold(secondary, base::TrimSpace(opts.server))) {
    cfg.Servers.push_back(
        {opts.secondary_server, port, agentconfig::kDefaultPath, opts.secondary_tls_server_name});
  }
  cfg.FileTransfer.Enabled = true;
  cfg.FileTransfer.Roots = {TransferRoot(os)};
  cfg.FileTransfer.MaxBytes = agentconfig::kMaxTransferBytes;
  cfg.Update.Enabled = true;
  cfg.Update.PublicKeyFile = "update-public-key.pem";
  cfg.Metadata.CustomerName = opts.customer;
  return cfg;
}

std::vector<std::string> IdentityFiles(std::string_view os) {
  const std::string secrets = "secrets";
  std::vector<std::string> files = {
      "cert.pem",
      "recovery-cert.pem",
      platform::fs::Join(secrets, "agent-key.dpapi"),
      platform::fs::Join(secrets, "recovery-key.dpapi"),
  };
  // The agent names its key files ".root-only" on these systems.
  if (os == "linux" || os == "darwin" || os == "freebsd") {
    files.push_back(platform::fs::Join(secrets, "agent-key.root-only"));
    files.push_back(platform::fs::Join(secrets, "recovery-key.root-only"));
  }
  return files;
}

Status resetIdentity(const std::string& state_root, std::string_view os) {
  for (const std::string& name : IdentityFiles(os)) {
    auto st = platform::fs::Remove(platform::fs::Join(state_root, name));
    if (!st.ok() && !st.error().Is(ErrorKind::kNotExist)) return st;
  }
  return base::Ok();
}

namespace {
class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

bool ReportsStopped(platform::Service& svc) {
  auto status = svc.QueryStatus();
  return status.ok() && status->state == platform::kServiceStopped;
}

// Sends the stop control unless the service already reports stopped, then waits until it does
// or the wait limit has passed. A service that keeps running is left as it is.
void StopAndWait(platform::Service& svc, Clock& clock) {
  if (ReportsStopped(svc)) return;
  (void)svc.Stop();
  const auto deadline = clock.Now() + kStopWaitLimit;
  while (clock.Now() < deadline) {
    clock.Sleep(kStopPollInterval);
    if (ReportsStopped(svc)) return;
  }
}
}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

const std::vector<LegacyService>& LegacyServices() {
  static const std::vector<LegacyService> services = {
      {"zelkaroAgent", {"zelkaro-agent-service.exe"}, false},
      {"zelkaroWatchdog", {"zelkaro-watchdog-service.exe", "zelkaro-recovery-service.exe"}, false},
      {"zelkaroRecovery", {"zelkaro-recovery-service.exe"}, true},
  };
  return services;
}

Status prepareLegacyServices(platform::ServiceManager& mgr, Clock& clock) {
  for (const LegacyService& legacy : LegacyServices()) {
    auto opened = mgr.Open(legacy.name);
    if (!opened.ok()) continue;
    std::unique_ptr<platform::Service> svc = std::move(opened).value();
    ZK_ASSIGN_OR_RETURN(platform::ServiceConfig config, svc->QueryConfig());
    const std::string program = base::ToLower(config.binary_path);
    bool is_legacy = false;
    for (const std::string& marker : legacy.markers) {
      if (base::Contains(program, marker)) is_legacy = true;
    }
    if (!is_legacy) continue;
    StopAndWait(*svc, clock);
    if (legacy.remove) ZK_RETURN_IF_ERROR(svc->Delete());
  }
  return base::Ok();
}

namespace {
int Fatal(std::ostream& err, const Error& error) {
  err << base::Time::Now().FormatLocalSeconds() << " " << error.Text() << "\n";
  err.flush();
  return 1;
}
}  // namespace

int Run(const Options& opts, const Environment& env, std::ostream& out, std::ostream& err) {
  if (opts.prepare_services) {
    if (!env.connect_services) return Fatal(err, Error("no service manager available"));
    auto mgr = env.connect_services();
    if (!mgr.ok()) return Fatal(err, mgr.error());
    auto st = prepareLegacyServices(**mgr, env.clock != nullptr ? *env.clock : RealClock());
    if (!st.ok()) return Fatal(err, st.error());
    out << "legacy service migration prepared\n";
    return 0;
  }

  const bool id_given = !base::TrimSpace(opts.agent_id).empty();
  if (id_given && !opts.state_root.empty()) {
    auto st = resetIdentity(opts.state_root, env.os);
    if (!st.ok()) return Fatal(err, st.error());
  }

  auto existing = platform::fs::Stat(opts.out);
  if (existing.ok()) {
    if (!id_given) {
      out << "preserving existing configuration " << opts.out << "\n";
      return 0;
    }
  } else if (!existing.error().Is(ErrorKind::kNotExist)) {
    return Fatal(err, existing.error());
  }

  std::string host_name;
  if (env.host_name) {
    auto host = env.host_name();
    if (host.ok()) host_name = *host;
  }
  agentconfig::Config cfg = BuildConfig(opts, host_name, env.os);
  if (auto st = cfg.Validate(); !st.ok()) return Fatal(err, st.error());
  const std::string data = base::json::MarshalIndent(cfg, 2) + "\n";

  if (auto st = platform::fs::MkdirAll(platform::fs::Dir(opts.out), platform::fs::kPublic);
      !st.ok()) {
    return Fatal(err, st.error());
  }
  if (auto st = platform::fs::ReplaceFile(opts.out, data, platform::fs::kPublic); !st.ok())
    return Fatal(err, st.error());

  out << "configured agent_id=" << base::Quote(cfg.AgentID)
      << " machine_name=" << base::Quote(cfg.MachineName) << " broker=" << cfg.Server.Address << ":"
      << cfg.Server.Port << "\n";
  return 0;
}

}  // namespace zelkaro::configtool
