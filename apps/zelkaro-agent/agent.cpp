#include "agent.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "agentidentity/agentidentity.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "jobrunner.h"
#include "ledger/ledger.h"
#include "logrotate/log.h"
#include "logrotate/writer.h"
#include "net/tls.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/system.h"
#include "policy/policy.h"
#include "scheduler/store.h"
#include "schedules.h"
#include "session.h"
#include "tunnels.h"
#include "updater/update.h"

namespace zelkaro::agent {

using base::Error;
using base::Result;
using logrotate::Logf;

std::string agentStateDir(const std::string& /*executable_path*/) {
  return platform::StateDirectory();
}

Result<std::string> executableDigest(const std::string& path) {
  auto hex = platform::fs::HashFile(path);
  if (!hex.ok()) return hex.error();
  return "sha256:" + *hex;
}

std::string operatingSystemVersion() { return platform::OperatingSystemVersion(); }

namespace {
bool UsesRootOnlyKeys(std::string_view os) {
  return os == "darwin" || os == "linux" || os == "freebsd";
}
}  // namespace

std::string agentIdentityKeyPathForOS(const std::string& state_dir, std::string_view os) {
  return platform::fs::Join(platform::fs::Join(state_dir, "secrets"),
                            UsesRootOnlyKeys(os) ? "agent-key.root-only" : "agent-key.dpapi");
}

std::string agentTransportKeyPathForOS(const std::string& state_dir, std::string_view os) {
  return platform::fs::Join(platform::fs::Join(state_dir, "vault"), UsesRootOnlyKeys(os)
                                                                        ? "transport-key.root-only"
                                                                        : "transport-key.dpapi");
}

Result<agentconfig::Endpoint> brokerOverrideEndpoint(const std::string& url) {
  auto u = base::ParseUrl(url);
  if (!u.ok() || u->scheme != "wss" || u->Hostname().empty()) {
    return Error("-broker must be a valid wss URL");
  }
  return agentconfig::Endpoint{u->String(), u->Hostname()};
}

Result<Timings> TimingsFromText(std::string_view text) {
  Timings t;
  ZK_RETURN_IF_ERROR(
      base::ParseTimings(text, [&t](std::string_view name, std::chrono::milliseconds d) {
        if (name == "auth_retry") {
          t.auth_retry = d;
        } else if (name == "backoff_initial") {
          t.backoff_initial = d;
        } else if (name == "backoff_max") {
          t.backoff_max = d;
        } else if (name == "read_deadline") {
          t.read_deadline = d;
        } else if (name == "ping") {
          t.ping_interval = d;
        } else if (name == "schedule") {
          t.schedule_period = d;
        } else {
          return false;
        }
        return true;
      }));
  return t;
}

void writeServiceBootstrapError(const std::string& stage, const std::string& error) {
  std::string dir = platform::StateDirectory();
  (void)platform::fs::MkdirAll(dir, platform::fs::kPrivate);
  std::string line = base::Time::Now().Format() + " " + stage + ": " + error + "\n";
  (void)platform::fs::AppendFile(platform::fs::Join(dir, "agent-service-bootstrap.log"), line,
                                 platform::fs::kPrivate);
}

namespace {

// Uniform in [0, n).
int64_t RandomBelow(int64_t n) {
  std::string b = base::RandomBytes(8);
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

// Heaps the allocator may keep for the job threads.
constexpr int kAllocatorArenas = 4;
// How long an orderly end waits for cancelled jobs (within the service's 2 s stop grace).
constexpr std::chrono::milliseconds kJobStopWait{1500};

// Every log line is already on disk; other threads may still run, so no static destructors.
[[noreturn]] void Fatal(const std::string& message) {
  logrotate::Log(message);
  std::fflush(stdout);
  std::_Exit(1);
}

struct Flags {
  std::string config, broker, id, cert, key, ca, ledger, schedules, log;
  bool version = false;
  std::string apply_update;
  int64_t parent_pid = 0;
};

int RunUpdateApply(const std::vector<std::string>& args) {
  base::FlagSet fs("zelkaro-agent");
  Flags f;
  fs.String("apply-update", &f.apply_update, "", "internal update replacement target");
  fs.Int("parent-pid", &f.parent_pid, 0, "internal update parent PID");
  base::ParseFlagsOrExit(fs, args);
  if (f.apply_update.empty()) Fatal("missing update target");
  // The update process runs detached from any console: its lines go to update.log in the
  // state directory.
  const std::string state_dir = agentStateDir(f.apply_update);
  if (platform::fs::MkdirAll(state_dir, platform::fs::kPrivate).ok()) {
    auto writer = logrotate::Writer::Open(platform::fs::Join(state_dir, "update.log"),
                                          logrotate::kDefaultMaxBytes, logrotate::kDefaultBackups,
                                          platform::fs::kPrivate);
    if (writer.ok())
      logrotate::Default().SetFile(std::shared_ptr<logrotate::Writer>(std::move(*writer)));
  }
  Logf("update apply starting target={} parent_pid={}", base::Quote(f.apply_update), f.parent_pid);
  if (auto st = updater::Apply(f.apply_update, f.parent_pid); !st.ok()) Fatal(st.error().Text());
  Logf("update applied target={}", base::Quote(f.apply_update));
  return 0;
}

}  // namespace

int runAgent(const std::vector<std::string>& args, const base::Context& stop) {
  // 1. Version switches, before anything else is touched.
  for (const auto& a : args) {
    if (a == "-version" || a == "--version") {
      std::printf("%s\n", kVersion);
      std::fflush(stdout);
      return 0;
    }
  }
  // 2. Update-apply mode.
  if (!args.empty() && args[0] == "-apply-update") return RunUpdateApply(args);

  // 3. Executable, install and state directories.
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) Fatal(exe.error().Text());
  const std::string install_dir = platform::fs::Dir(*exe);
  const std::string state_dir = agentStateDir(*exe);
  if (auto st = platform::fs::MkdirAll(state_dir, platform::fs::kPrivate); !st.ok())
    Fatal(st.error().Text());

  // 4. Flags.
  Flags f;
  base::FlagSet fs("zelkaro-agent");
  using platform::fs::Join;
  fs.String("config", &f.config, Join(install_dir, "agent.json"), "agent configuration JSON");
  fs.String("broker", &f.broker, "", "override configured wss broker URL");
  fs.String("id", &f.id, "", "override configured agent ID");
  fs.String("cert", &f.cert, Join(state_dir, "cert.pem"), "client certificate PEM");
  fs.String("key", &f.key, agentIdentityKeyPathForOS(state_dir, platform::kOsName),
            "OS-protected client identity key");
  fs.String("ca", &f.ca, Join(install_dir, "root-ca.pem"), "broker CA PEM");
  fs.String("ledger", &f.ledger, Join(state_dir, "jobs.db"), "durable job ledger");
  fs.String("schedules", &f.schedules, Join(state_dir, "schedules.db"),
            "durable schedules and offline result queue");
  fs.String("log", &f.log, Join(state_dir, "agent.log"), "persistent agent log");
  fs.Bool("version", &f.version, false, "show agent version and exit");
  fs.String("apply-update", &f.apply_update, "", "internal update replacement target");
  fs.Int("parent-pid", &f.parent_pid, 0, "internal update parent PID");
  base::ParseFlagsOrExit(fs, args);
  if (f.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  // 5. The rotating log.
  auto writer = logrotate::Writer::Open(f.log, logrotate::kDefaultMaxBytes,
                                        logrotate::kDefaultBackups, platform::fs::kPrivate);
  if (!writer.ok()) Fatal("open log file: " + writer.error().Text());
  std::shared_ptr<logrotate::Writer> log_file(std::move(*writer));
  logrotate::Default().SetFile(log_file);

  // 6.
  Logf("agent starting version={} base_dir={}", kVersion, base::Quote(install_dir));

  // 7. Configuration and endpoints.
  auto cfg = agentconfig::Load(f.config);
  if (!cfg.ok()) Fatal(cfg.error().Text());
  std::vector<agentconfig::Endpoint> endpoints = cfg->BrokerEndpoints();
  // 8.
  if (!f.broker.empty()) {
    auto ep = brokerOverrideEndpoint(f.broker);
    if (!ep.ok()) Fatal(ep.error().Text());
    endpoints = {*ep};
  }
  // 9.
  if (!f.id.empty()) {
    cfg->AgentID = f.id;
    if (auto st = cfg->Validate(); !st.ok()) Fatal(st.error().Text());
  }

  auto timings = TimingsFromText(platform::GetEnv("ZELKARO_DEV_TIMINGS"));
  if (!timings.ok()) Fatal(timings.error().Text());

  // 10. The execution policy is built in the program, never read from a file.
  auto pol = std::make_shared<const policy::Policy>(policy::DefaultPolicyForOS(platform::kOsName));

  // 11. The job ledger.
  auto opened = ledger::Ledger::Open(f.ledger);
  if (!opened.ok()) Fatal(opened.error().Text());
  std::shared_ptr<ledger::Ledger> jobs(std::move(*opened));
  if (jobs->origin() == ledger::Origin::kNewFile) {
    Logf("job ledger created path={}", base::Quote(f.ledger));
  } else if (jobs->origin() == ledger::Origin::kEmptyTable) {
    // A ledger file without its table: whatever it recorded is gone, so jobs delivered again
    // are no longer recognised. Never silent.
    Logf("warning: job ledger {} held no job records; starting with an empty ledger",
         base::Quote(f.ledger));
  }

  auto opened_schedules = scheduler::Store::Open(f.schedules);
  if (!opened_schedules.ok()) Fatal(opened_schedules.error().Text());
  std::shared_ptr<scheduler::Store> schedules(std::move(*opened_schedules));

  // How jobs are contained here (said once, so a missing process limit is never silent).
  Logf("{}", platform::PrepareJobContainment().description);

  // Jobs run on a bounded set of threads; their contexts end with the agent's life.
  platform::LimitAllocatorArenas(kAllocatorArenas);
  JobRunner runner(kMaxRunningJobs, platform::ReleaseFreeMemory);
  auto [life, end_life] = base::Context::WithCancel(stop);
  // Tunnels live with the agent, not with the session that opened them.
  TunnelSet tunnels(life);
  // An orderly end: running jobs are cancelled (and record their results), tunnels end, the
  // ledger is folded into its main file and closed, then the log. Jobs that do not end in time
  // are left to the end of the process.
  // The local scheduler's thread, from step 16 on; it finishes a running occurrence first.
  std::thread scheduler_thread;
  std::shared_ptr<std::promise<void>> scheduler_ended = std::make_shared<std::promise<void>>();
  auto shutdown = [&, end_life = end_life]() -> int {
    end_life();
    bool joined = runner.Stop(kJobStopWait);
    tunnels.Stop();
    if (scheduler_thread.joinable()) {
      if (scheduler_ended->get_future().wait_for(kJobStopWait) == std::future_status::ready) {
        scheduler_thread.join();
      } else {
        Logf("stopping with a scheduled job still running");
        scheduler_thread.detach();
        joined = false;
      }
    }
    if (!joined) Logf("stopping with {} jobs still running", runner.running());
    if (auto st = schedules->Close(); !st.ok()) {
      Logf("warning: close schedule store: {}", st.error().Text());
    }
    if (auto st = jobs->Close(); !st.ok()) Logf("warning: close job ledger: {}", st.error().Text());
    Logf("agent stopped");
    (void)log_file->Close();
    if (!joined) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    return 0;
  };

  // 12. Authorization details.
  agentidentity::AuthorizationInfo info;
  info.MachineName = cfg->MachineName;
  info.AgentVersion = kVersion;
  info.MSIVersion = base::TrimSpace(platform::GetEnv("ZELKARO_MSI_VERSION"));
  if (info.MSIVersion.empty()) info.MSIVersion = kVersion;
  info.OSVersion = operatingSystemVersion();
  info.Architecture = platform::kArchitecture;

  // 13. Authorization loop: every endpoint in order until one yields a certificate.
  size_t index = 0;
  for (bool authorized = false; !authorized;) {
    for (size_t i = 0; i < endpoints.size(); ++i) {
      auto st = agentidentity::EnsureAuthorized(endpoints[i].URL, endpoints[i].TLSServerName,
                                                cfg->AgentID, f.cert, f.key, "", f.ca, info);
      if (st.ok()) {
        index = i;
        authorized = true;
        break;
      }
      if (const base::Error* p = st.error().Find(base::ErrorKind::kAuthorizationPending)) {
        Logf("awaiting operator authorization broker={} request_id={} state={}",
             base::Quote(endpoints[i].URL), base::Quote(p->Field("request_id")),
             base::Quote(p->Field("state")));
      } else {
        Logf("identity initialization failed broker={}: {}", base::Quote(endpoints[i].URL),
             st.error().Text());
      }
    }
    if (!authorized && !base::Sleep(stop, timings->auth_retry).ok()) return shutdown();
  }
  // 14.
  Logf("identity initialized agent_id={} secure_storage={}", base::Quote(cfg->AgentID),
       platform::ProtectionScheme());

  // 15. The broker CA pool.
  auto ca_pem = platform::fs::ReadFile(f.ca);
  if (!ca_pem.ok()) Fatal(ca_pem.error().Text());
  if (net::CountPemCertificates(*ca_pem) == 0) Fatal("invalid CA PEM");

  auto config = std::make_shared<const agentconfig::Config>(*cfg);
  DispatchEnv dispatch;
  dispatch.policy = pol;
  dispatch.ledger = jobs;
  dispatch.config = config;
  dispatch.executable_path = *exe;
  dispatch.state_dir = state_dir;

  // 16. The local scheduler, for the life of the agent.
  {
    SchedulerParams sp;
    sp.store = schedules;
    sp.dispatch = dispatch;
    sp.agent_id = config->AgentID;
    sp.endpoints = config->BrokerEndpoints();
    sp.cert_file = f.cert;
    sp.key_file = f.key;
    sp.ca_file = f.ca;
    sp.period = timings->schedule_period;
    scheduler_thread = std::thread([life = life, sp = std::move(sp), ended = scheduler_ended] {
      runLocalScheduler(life, sp);
      ended->set_value();
    });
  }

  // 17. Reconnect loop.
  std::chrono::milliseconds backoff = timings->backoff_initial;
  for (;;) {
    if (stop.Done()) return shutdown();
    const agentconfig::Endpoint& ep = endpoints[index % endpoints.size()];
    (void)agentidentity::EnsureAuthorized(ep.URL, ep.TLSServerName, config->AgentID, f.cert, f.key,
                                          "", f.ca, info);
    auto pair = agentidentity::LoadPair(f.cert, f.key);
    if (!pair.ok()) {
      Logf("load identity failed: {}", pair.error().Text());
    } else {
      SessionParams params;
      params.dialer.tls = net::TlsClientConfig{*ca_pem, ep.TLSServerName, std::move(*pair)};
      params.dialer.handshake_timeout = std::chrono::seconds(10);
      params.url = ep.URL;
      params.tls_server_name = ep.TLSServerName;
      params.executable_path = *exe;
      params.state_dir = state_dir;
      params.read_deadline = timings->read_deadline;
      params.ping_interval = timings->ping_interval;
      params.dispatch = dispatch;
      params.jobs = &runner;
      params.tunnels = &tunnels;
      params.schedules = schedules;
      params.life = life;
      SessionOutcome out = runSession(params);
      if (out.restart || stop.Done()) return shutdown();
      Logf("connection ended: {}", out.error.Text());
    }
    auto jitter = std::chrono::milliseconds(RandomBelow(500));
    auto delay = backoff + jitter;
    index = (index + 1) % endpoints.size();
    Logf("reconnecting in {}",
         base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
    if (!base::Sleep(stop, delay).ok()) return shutdown();
    backoff = std::min(backoff * 2, timings->backoff_max);
  }
}

}  // namespace zelkaro::agent
