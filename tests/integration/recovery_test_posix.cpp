// The watchdog end to end: the real zelkaro-recovery program runs as the service zelkaroWatchdog
// beside the agent's service under the test suite's service supervisor, enrolls its recovery
// identity with the agent's certificate, connects to the development broker's recovery endpoint
// and answers the broker's recovery commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"
#include "tests/integration/services_posix.h"
#include "tests/integration/subreaper_posix.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
namespace sfs = std::filesystem;
using base::json::Json;

TEST(RecoveryTest, WatchdogServiceEnrollsConnectsAndAnswersRecoveryCommands) {
  Subreaper reaper;
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve", "--recovery-heartbeat", "1s"});
  Agent agent(tmp.Sub("agent"), "a_it_recovery", broker);
  ASSERT_TRUE(agent.EnableUpdates(broker).ok());
  const std::string install = fs::Dir(agent.ConfigPath());
  const InstalledPrograms programs = InstallPrograms(agent, tmp);
  ASSERT_TRUE(programs.ok);
  const std::string& agent_exe = programs.agent_exe;
  const std::string& watchdog_exe = programs.watchdog_exe;
  const std::string& original = programs.agent_bytes;

  DevServices services(tmp.Sub("services"), agent.Env());
  ASSERT_TRUE(services.started()) << services.supervisor().Output();
  auto ctl = [&](std::vector<std::string> args) { return services.Ctl(std::move(args)); };
  auto service_pid = [&](const char* name) { return services.Pid(name); };
  Proc& supervisor = services.supervisor();

  // The watchdog first: without the agent's identity there is nothing to enroll with yet.
  ASSERT_EQ(ctl({"create", "zelkaroWatchdog", watchdog_exe, "-config", agent.ConfigPath(), "-ca",
                 agent.CaPath()})
                .exit_code,
            0);
  ASSERT_EQ(ctl({"start", "zelkaroWatchdog"}).exit_code, 0);
  const std::string watchdog_log = agent.StateDir() + "/watchdog.log";
  auto log_has = FileHas;
  EXPECT_TRUE(Eventually(
      [&] {
        return log_has(watchdog_log,
                       "recovery identity unavailable broker=\"" + broker.Url() +
                           "\": main agent identity required for recovery enrollment");
      },
      30s))
      << supervisor.Output();

  ASSERT_EQ(ctl({"create", "zelkaroAgent", agent_exe, "-config", agent.ConfigPath(), "-ca",
                 agent.CaPath()})
                .exit_code,
            0);
  ASSERT_EQ(ctl({"start", "zelkaroAgent"}).exit_code, 0);
  // The next pass of the watchdog's loop enrolls with the agent's new certificate and connects.
  ASSERT_TRUE(Eventually([&] { return AgentEntry(broker, agent.id()).value("connected", false); }));
  ASSERT_TRUE(Eventually(
      [&] { return AgentEntry(broker, agent.id()).value("watchdog_connected", false); }, 60s))
      << *fs::ReadFile(watchdog_log);
  EXPECT_TRUE(fs::Exists(agent.StateDir() + "/recovery-cert.pem"));
  EXPECT_TRUE(fs::Exists(agent.StateDir() + "/secrets/watchdog-key.root-only"));
  EXPECT_TRUE(log_has(watchdog_log, "recovery session connected"));

  auto recovery = [&](std::vector<std::string> args) {
    args.insert(args.begin(), agent.id());
    Json reply = Parse(broker.Cli("recovery", args));
    EXPECT_EQ(reply.value("flags", Json::array()), Json::array({"quarantined-endpoint-untrusted"}))
        << reply;
    return reply.is_object() && reply.contains("result") ? reply["result"] : reply;
  };

  Json status = recovery({"--profile", "recovery.status"});
  ASSERT_EQ(status["state"], "succeeded") << status;
  EXPECT_EQ(status["result"]["files"]["zelkaro-agent"], base::Sha256Hex(original));
  EXPECT_EQ(status["result"]["watchdog_version"], "0.9.0");
  EXPECT_NE(status["result"]["service"].get<std::string>().find("RUNNING"), std::string::npos)
      << status;

  // A log in the installation root longer than the tail.
  std::string log(300000, 'x');
  log += "\nlast line\n";
  ASSERT_TRUE(fs::WriteFile(install + "/agent-service.log", log, fs::kPrivate).ok());
  Json tail = recovery({"--profile", "recovery.logs", "--args", R"({"name":"agent-service.log"})"});
  ASSERT_EQ(tail["state"], "succeeded") << tail;
  EXPECT_EQ(tail["stdout"], log.substr(log.size() - 262144));
  Json denied = recovery({"--profile", "watchdog.logs", "--args", R"({"name":"../agent.json"})"});
  EXPECT_EQ(denied["error_code"], "log_denied") << denied;

  // Break-glass: refused without confirmation, run with it.
  const std::string script = tmp.Sub("script.sh");
  ASSERT_TRUE(fs::WriteFile(script, "echo break-glass as $(id -u)\n", fs::kPrivate).ok());
  Json refused = recovery({"--profile", "recovery.powershell", "--script-file", script});
  EXPECT_EQ(refused["state"], "denied") << refused;
  EXPECT_EQ(refused["error_message"], "exact PowerShell broker confirmation required");
  Json ran = recovery({"--profile", "recovery.powershell", "--script-file", script, "--confirm"});
  EXPECT_EQ(ran["state"], "succeeded") << ran;
  EXPECT_EQ(ran["stdout"].get<std::string>().rfind("break-glass as ", 0), 0u) << ran;

  // A restart of the agent's service: a new process that connects again.
  const int before = service_pid("zelkaroAgent");
  ASSERT_NE(before, 0);
  Json restarted =
      recovery({"--profile", "recovery.service", "--args", R"({"action":"restart"})", "--confirm"});
  EXPECT_EQ(restarted["state"], "succeeded") << restarted;
  EXPECT_TRUE(Eventually([&] {
    int now = service_pid("zelkaroAgent");
    return now != 0 && now != before;
  }));

  // A signed replacement of the agent through the watchdog.
  sfs::create_directories(tmp.Sub("new"));
  const std::string rebuilt = tmp.Sub("new/zelkaro-agent");
  const std::string bytes = original + "\nrebuilt for the recovery test\n";
  ASSERT_TRUE(fs::WriteFile(rebuilt, bytes, fs::kPublicExecutable).ok());
  const std::string bundle = tmp.Sub("bundle.zip");
  ASSERT_EQ(broker.Cli("bundle", {"--kind", "agent", "--out", bundle, rebuilt}).exit_code, 0);
  Json unconfirmed = recovery({"--profile", "recovery.update", "--bundle", bundle});
  EXPECT_EQ(unconfirmed["error_code"], "confirmation_required") << unconfirmed;
  Json updated = recovery({"--profile", "recovery.update", "--bundle", bundle, "--confirm"});
  EXPECT_EQ(updated["state"], "succeeded") << updated;
  EXPECT_EQ(*fs::ReadFile(agent_exe), bytes);
  const std::string new_digest = "sha256:" + base::Sha256Hex(bytes);
  EXPECT_TRUE(Eventually([&] {
    Json a = AgentEntry(broker, agent.id());
    return a.value("connected", false) && a["last_hello"]["agent"].value("build", "") == new_digest;
  }));

  // A stop of the watchdog's service ends the program and its session.
  ASSERT_EQ(ctl({"stop", "zelkaroWatchdog"}).exit_code, 0);
  EXPECT_TRUE(Eventually(
      [&] { return !AgentEntry(broker, agent.id()).value("watchdog_connected", true); }, 30s));
  EXPECT_TRUE(services.Stop());
}

TEST(RecoveryTest, VersionSwitchesAndFlagErrors) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    bool state_created;  // an explicit value is parsed with the flags, after the state directory
  } cases[] = {
      {{"--version", "-unknown"}, 0, "0.9.0\n", false},
      {{"-version=true"}, 0, "0.9.0\n", true},
      {{"-no-such-flag"}, 2, "", true},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string pd = tmp.Sub("pd" + std::to_string(n++));
    c.args.insert(c.args.begin(), RecoveryBin());
    CommandResult r = RunCommand(c.args, {"ProgramData=" + pd, "INVOCATION_ID=", "NOTIFY_SOCKET="});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(fs::Exists(pd + "/Brackwell/Zelkaro"), c.state_created) << c.args[1];
    if (c.exit_code == 2) {
      EXPECT_NE(r.err.find("-no-such-flag"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zelkaro::itest
