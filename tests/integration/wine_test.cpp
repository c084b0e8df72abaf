// The Windows agent end to end: zelkaro-agent.exe under Wine against the development broker on
// loopback. ZK_WINDOWS_BUILD names the Windows build directory (build/windows); the test fails
// without it, so a run that asks for it cannot pass by skipping.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
using base::json::Json;

// A path of this machine as the Windows programs see it under Wine.
std::string WinePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

// Wine with a prefix of the test's own: its C:\ProgramData holds the agent's state, and its
// service manager knows only the test's services.
std::vector<std::string> WineEnv(const TempDir& tmp) {
  return {"WINEDEBUG=-all", "WINEDLLOVERRIDES=winemenubuilder.exe=d",
          "WINEPREFIX=" + tmp.Sub("wine")};
}

TEST(WineAgentTest, EnrolsConnectsAndRunsJobs) {
  const char* build = std::getenv("ZK_WINDOWS_BUILD");
  ASSERT_NE(build, nullptr) << "set ZK_WINDOWS_BUILD to the Windows build directory";
  const std::string agent_exe = std::string(build) + "/bin/zelkaro-agent.exe";
  const std::string service_exe = std::string(build) + "/tests/child/zk-test-service.exe";
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});

  // The installation: the agent with agent.json and root-ca.pem beside it.
  const std::string install = tmp.Sub("install");
  ASSERT_TRUE(fs::MkdirAll(install, fs::kPrivate).ok());
  const std::string exe = fs::Join(install, "zelkaro-agent.exe");
  ASSERT_TRUE(fs::WriteFile(exe, *fs::ReadFile(agent_exe), fs::kPrivate).ok());
  WriteAgentConfig(fs::Join(install, "agent.json"), "a_it_windows", broker.Port());
  ASSERT_TRUE(
      fs::WriteFile(fs::Join(install, "root-ca.pem"), *fs::ReadFile(broker.CaFile()), fs::kPublic)
          .ok());

  std::vector<std::string> env = WineEnv(tmp);
  env.push_back("ZELKARO_DEV_TIMINGS=auth_retry=1s,backoff_max=2s,read_deadline=10s,ping=2s");
  Proc agent({"wine", exe}, env);
  // The first start of a new prefix takes a while.
  ASSERT_NE(agent.WaitFor("connected operating_mode=\"normal\"", 300s), std::string::npos)
      << agent.Output();
  EXPECT_NE(agent.Output().find("secure_storage=windows_dpapi"), std::string::npos);
  EXPECT_NE(agent.Output().find("job containment: job objects"), std::string::npos);
  // Its state: the DPAPI-protected key files of Windows.
  const std::string state = tmp.Sub("wine/drive_c/ProgramData/Brackwell/Zelkaro");
  EXPECT_TRUE(fs::Exists(state + "/secrets/agent-key.dpapi"));
  EXPECT_TRUE(fs::Exists(state + "/vault/transport-key.dpapi"));
  EXPECT_TRUE(fs::Exists(state + "/jobs.db"));

  Json status = Parse(broker.Cli("job", {"a_it_windows", "--profile", "status"}));
  ASSERT_EQ(status["state"], "succeeded") << status;
  EXPECT_EQ(status["result"]["os"], "windows");
  EXPECT_EQ(status["result"]["architecture"], "amd64");
  EXPECT_EQ(status["result"]["os_version"].size(), 3u);

  // A service of Wine's service manager, started and stopped by jobs.
  const std::string service = "zk-it-" + base::HexEncode(base::RandomBytes(3));
  auto created = RunCommand(
      {"wine", "sc", "create", service, "binPath=", WinePath(service_exe) + " " + service},
      WineEnv(tmp));
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  const std::string args = "{\"name\":\"" + service + "\"}";
  Json started = Parse(broker.Cli(
      "job", {"a_it_windows", "--profile", "service.start", "--args", args, "--timeout", "60"}));
  EXPECT_EQ(started["state"], "succeeded") << started;
  EXPECT_EQ(started["result"]["state"], "running") << started;
  Json stopped = Parse(broker.Cli(
      "job", {"a_it_windows", "--profile", "service.stop", "--args", args, "--timeout", "60"}));
  EXPECT_EQ(stopped["state"], "succeeded") << stopped;
  EXPECT_EQ(stopped["result"]["state"], "stopped") << stopped;
  (void)RunCommand({"wine", "sc", "delete", service}, WineEnv(tmp));

  // A finished job sent again is answered from the ledger.
  Json first = Parse(broker.Cli(
      "job", {"a_it_windows", "--profile", "status", "--job-id", "job_it_windows_0001"}));
  ASSERT_EQ(first["state"], "succeeded") << first;
  Json again = Parse(broker.Cli("resend", {"a_it_windows", "job_it_windows_0001"}));
  EXPECT_EQ(again, first);

  // The watchdog beside it: its recovery identity enrolled with the agent's, its own session.
  const std::string watchdog = fs::Join(install, "zelkaro-watchdog.exe");
  ASSERT_TRUE(fs::WriteFile(watchdog,
                            *fs::ReadFile(std::string(build) + "/bin/zelkaro-recovery.exe"),
                            fs::kPrivate)
                  .ok());
  Proc recovery({"wine", watchdog}, WineEnv(tmp));
  ASSERT_NE(recovery.WaitFor("recovery session connected", 120s), std::string::npos)
      << recovery.Output();
  EXPECT_TRUE(fs::Exists(state + "/secrets/watchdog-key.dpapi"));
  EXPECT_TRUE(fs::Exists(state + "/recovery-cert.pem"));
  Json reply = Parse(broker.Cli("recovery", {"a_it_windows", "--profile", "recovery.status"}));
  ASSERT_EQ(reply["result"]["state"], "succeeded") << reply;
  EXPECT_EQ(reply["result"]["result"]["files"]["zelkaro-agent.exe"], *fs::HashFile(exe)) << reply;
  Json denied = Parse(broker.Cli("recovery", {"a_it_windows", "--profile", "recovery.logs",
                                              "--args", R"({"name":"..\\agent.json"})"}));
  EXPECT_EQ(denied["result"]["error_code"], "log_denied") << denied;
}

}  // namespace
}  // namespace zelkaro::itest
