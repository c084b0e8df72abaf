#include "watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agentidentity/agentidentity.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "logrotate/log.h"
#include "logrotate/writer.h"
#include "official.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "recovery.h"

namespace zelkaro::recovery {

using base::Error;
using logrotate::Logf;
namespace fs = platform::fs;

std::string watchdogStateDir(const std::string& /*executable*/) {
  return platform::StateDirectory();
}

void writeWatchdogBootstrapError(const std::string& stage, const std::string& error) {
  std::string dir = platform::StateDirectory();
  (void)fs::MkdirAll(dir, fs::kPrivate);
  std::string line = base::Time::Now().Format() + " " + stage + ": " + error + "\n";
  (void)fs::AppendFile(fs::Join(dir, "watchdog-service-bootstrap.log"), line, fs::kPrivate);
}

std::string recoveryURL(const std::string& endpoint_url) {
  auto u = base::ParseUrl(endpoint_url);
  if (!u.ok()) return endpoint_url;  // configured endpoints are well-formed wss URLs
  u->path = "/v1/recovery";
  return u->String();
}

std::chrono::milliseconds sessionPause() {
  std::string b = base::RandomBytes(1);
  int r = static_cast<uint8_t>(b[0]) % 8;
  return std::chrono::seconds(3 + r);
}

void runSessionLoop(const SessionLoop& loop, const base::Context& stop) {
  const size_t n = loop.endpoints.size();
  for (size_t i = 0; n > 0 && !stop.Done(); i = (i + 1) % n) {
    const agentconfig::Endpoint& ep = loop.endpoints[i];
    if (auto st = loop.ensure(ep); !st.ok()) {
      Logf("recovery identity unavailable broker={}: {}", base::Quote(ep.URL), st.error().Text());
    } else if (auto ended = loop.session(ep, recoveryURL(ep.URL)); !ended.ok()) {
      if (stop.Done()) break;
      Logf("recovery connection ended broker={}: {}", base::Quote(ep.URL), ended.error().Text());
    }
    if (!loop.pause(sessionPause())) break;
  }
}

namespace {

// Every log line is already on disk; other threads may still run, so no static destructors.
[[noreturn]] void Fatal(const std::string& message) {
  logrotate::Log(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int runWatchdog(const std::vector<std::string>& args, const base::Context& stop) {
  logrotate::Default().SetTimeStyle(logrotate::TimeStyle::kLocalSeconds);
  // 1. Version switches, before anything else is touched.
  for (const auto& a : args) {
    if (a == "-version" || a == "--version") {
      std::printf("%s\n", kVersion);
      std::fflush(stdout);
      return 0;
    }
  }
  // 2. Installation root and state directory.
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) Fatal(exe.error().Text());
  const std::string root = fs::Dir(*exe);
  const std::string state = watchdogStateDir(*exe);
  if (auto st = fs::MkdirAll(state, fs::kPrivate); !st.ok()) Fatal(st.error().Text());

  // 3. Flags.
  std::string config_path, log_path, ca_path;
  bool version = false;
  base::FlagSet flags("zelkaro-recovery");
  flags.String("config", &config_path, fs::Join(root, "agent.json"), "agent configuration");
  flags.String("log", &log_path, fs::Join(state, "watchdog.log"), "recovery log");
  flags.String("ca", &ca_path, fs::Join(root, "root-ca.pem"), "broker CA PEM");
  flags.Bool("version", &version, false, "show version");
  base::ParseFlagsOrExit(flags, args);
  if (version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  // 4. The rotating log.
  auto writer = logrotate::Writer::Open(log_path, logrotate::kDefaultMaxBytes,
                                        logrotate::kDefaultBackups, fs::kPrivate);
  if (!writer.ok()) Fatal(writer.error().Text());
  std::shared_ptr<logrotate::Writer> log_file(std::move(*writer));
  logrotate::Default().SetFile(log_file);

  // 5. Configuration.
  auto cfg = agentconfig::Load(config_path);
  if (!cfg.ok()) Fatal(cfg.error().Text());
  const agentconfig::Config config = std::move(*cfg);
  Logf("watchdog starting version={} base_dir={} agent_id={}", kVersion, base::Quote(root),
       base::Quote(config.AgentID));

  // Development and tests only: shorter waits of the official updates, e.g.
  // "companion_wait=5s,proof_wait=6s,official_pause=2s".
  std::chrono::milliseconds companion_wait{0}, proof_wait{0}, official_pause{0};
  if (auto st = base::ParseTimings(platform::GetEnv("ZELKARO_DEV_RECOVERY_TIMINGS"),
                                   [&](std::string_view name, std::chrono::milliseconds d) {
                                     if (name == "companion_wait") {
                                       companion_wait = d;
                                     } else if (name == "proof_wait") {
                                       proof_wait = d;
                                     } else if (name == "official_pause") {
                                       official_pause = d;
                                     } else {
                                       return false;
                                     }
                                     return true;
                                   });
      !st.ok()) {
    Fatal(st.error().Text());
  }

  // 7. The recovery identity's files and the agent's, read only.
  const std::string cert_file = fs::Join(state, agentidentity::kRecoveryCertFileName);
  const std::string key_file =
      agentidentity::watchdogIdentityKeyPathForOS(state, platform::kOsName);
  const std::string agent_cert = fs::Join(state, "cert.pem");
  const std::string agent_key =
      agentidentity::installedAgentIdentityKeyPathForOS(state, platform::kOsName);

  // 8. The session loop.
  SessionLoop loop;
  loop.endpoints = config.BrokerEndpoints();
  loop.ensure = [&](const agentconfig::Endpoint& ep) {
    return agentidentity::EnsureRecovery(ep.URL, ep.TLSServerName, config.AgentID, cert_file,
                                         key_file, "", ca_path, agent_cert, agent_key, stop);
  };
  loop.session = [&](const agentconfig::Endpoint& ep, const std::string& url) {
    SessionParams p;
    p.config = &config;
    p.url = url;
    p.tls_server_name = ep.TLSServerName;
    p.cert_file = cert_file;
    p.key_file = key_file;
    p.ca_file = ca_path;
    p.env.root = root;
    p.state = state;
    p.stop = stop;
    p.on_release = [] { Logf("official release announced"); };
    p.official = [&](OfficialEnv& env) {
      if (companion_wait.count() > 0) env.companion_wait = companion_wait;
      if (proof_wait.count() > 0) env.proof_wait = proof_wait;
    };
    if (official_pause.count() > 0) p.official_delay = [official_pause] { return official_pause; };
    return run(p);
  };
  loop.pause = [&](std::chrono::milliseconds d) { return !stop.WaitFor(d); };
  runSessionLoop(loop, stop);
  Logf("watchdog stopped");
  (void)log_file->Close();
  return 0;
}

}  // namespace zelkaro::recovery
