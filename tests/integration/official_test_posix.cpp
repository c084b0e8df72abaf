// Official releases end to end: the agent and the watchdog run as services, the development
// broker publishes an official agent release and a companion, and the watchdog replaces the agent
// with the companion standing by, waits for the broker's health proof and cleans up; a failed
// proof rolls the agent back and leaves the companion running for the operator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/integration/harness.h"
#include "tests/integration/services_posix.h"
#include "tests/integration/subreaper_posix.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
namespace sfs = std::filesystem;
using base::json::Json;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Processes now running an executable below dir.
int RunningBelow(const std::string& dir) {
  int n = 0;
  for (const auto& entry : sfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto exe = platform::ProcessExecutable(std::stoi(name));
    if (exe.ok() && exe->starts_with(dir)) ++n;
  }
  return n;
}

class OfficialReleaseTest : public ::testing::Test {
 protected:
  CommandResult Devbroker(std::vector<std::string> args) {
    args.insert(args.begin(), BrokerBin());
    return RunCommand(args);
  }
  // The results the broker received for a channel.
  Json Results(Broker& broker, const std::string& channel) {
    Json all = Parse(Devbroker({"release", "results", broker.dir()}));
    Json out = Json::array();
    if (!all.is_array()) return out;
    for (const auto& r : all) {
      if (r.value("channel", "") == channel) out.push_back(r);
    }
    return out;
  }
  // Publishes an agent build as the official release.
  void PublishAgent(Broker& broker, const std::string& bytes, const std::string& scratch) {
    sfs::create_directories(scratch);
    const std::string exe = scratch + "/zelkaro-agent";
    ASSERT_TRUE(fs::WriteFile(exe, bytes, fs::kPublicExecutable).ok());
    const std::string bundle = scratch + "/bundle.zip";
    ASSERT_EQ(broker.Cli("bundle", {"--kind", "agent", "--out", bundle, exe}).exit_code, 0);
    CommandResult r = Devbroker({"release", "publish", broker.dir(), "agent", "--archive", bundle,
                                 "--version", "0.9.0", "--source-commit", kCommit});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(OfficialReleaseTest, AnOfficialAgentUpdateIsProvedAndCleanedUpOrRolledBack) {
  Subreaper reaper;
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve", "--recovery-heartbeat", "1s"});
  Agent agent(tmp.Sub("agent"), "a_it_official", broker);
  ASSERT_TRUE(agent.EnableUpdates(broker).ok());
  const InstalledPrograms programs = InstallPrograms(agent, tmp);
  ASSERT_TRUE(programs.ok);
  const std::string& agent_exe = programs.agent_exe;
  const std::string& watchdog_exe = programs.watchdog_exe;
  const std::string& original = programs.agent_bytes;
  CommandResult companion = Devbroker(
      {"companion", "publish", broker.dir(), "--exe", ZK_FAKE_COMPANION_BIN, "--version", "2.0.1"});
  ASSERT_EQ(companion.exit_code, 0) << companion.err;

  std::vector<std::string> env = agent.Env();
  env.push_back("ZELKARO_FAKE_COMPANION_CA=" + agent.CaPath());
  env.push_back("ZELKARO_DEV_RECOVERY_TIMINGS=companion_wait=30s,proof_wait=8s");
  DevServices services(tmp.Sub("services"), env);
  ASSERT_TRUE(services.started()) << services.supervisor().Output();
  ASSERT_TRUE(services.Install("zelkaroAgent", agent_exe, agent.ConfigPath(), agent.CaPath()));
  ASSERT_TRUE(Eventually([&] { return AgentEntry(broker, agent.id()).value("connected", false); }));
  ASSERT_TRUE(
      services.Install("zelkaroWatchdog", watchdog_exe, agent.ConfigPath(), agent.CaPath()));
  const std::string watchdog_log = agent.StateDir() + "/watchdog.log";
  ASSERT_TRUE(Eventually(
      [&] { return AgentEntry(broker, agent.id()).value("watchdog_connected", false); }, 60s))
      << fs::ReadFile(watchdog_log).value_or("");
  const std::string workspaces = agent.StateDir() + "/official-release-recovery";

  // An official release of a rebuilt agent, announced to the watchdog.
  const std::string rebuilt = original + "\nofficial release 1\n";
  PublishAgent(broker, rebuilt, tmp.Sub("release1"));
  ASSERT_EQ(Devbroker({"release-official", broker.dir(), agent.id()}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Results(broker, "agent").size() == 1; }, 120s))
      << fs::ReadFile(watchdog_log).value_or("");
  Json first = Results(broker, "agent")[0];
  EXPECT_EQ(first["state"], "succeeded") << first;
  EXPECT_EQ(first["reason"], "") << first;
  EXPECT_EQ(fs::ReadFile(agent_exe).value_or(""), rebuilt);
  Json installed = Parse(RunCommand({"cat", agent.StateDir() + "/official-agent-release.json"}));
  EXPECT_EQ(installed["executable_sha256"], base::Sha256Hex(rebuilt)) << installed;
  EXPECT_EQ(installed["source_commit"], kCommit);
  EXPECT_TRUE(fs::ListDir(workspaces).value_or(std::vector<std::string>{"?"}).empty());
  EXPECT_EQ(RunningBelow(workspaces), 0);
  EXPECT_TRUE(FileHas(watchdog_log, "official Agent update succeeded"));
  EXPECT_FALSE(FileHas(watchdog_log, "one-time")) << "no token in the log";
  const std::string new_digest = "sha256:" + base::Sha256Hex(rebuilt);
  EXPECT_TRUE(Eventually([&] {
    Json a = AgentEntry(broker, agent.id());
    return a.value("connected", false) && a["last_hello"]["agent"].value("build", "") == new_digest;
  }));

  // A release whose proof fails: the agent is rolled back and the companion stays.
  ASSERT_EQ(Devbroker({"release", "proof", broker.dir(), "fail"}).exit_code, 0);
  PublishAgent(broker, original + "\nofficial release 2\n", tmp.Sub("release2"));
  ASSERT_EQ(Devbroker({"release-official", broker.dir(), agent.id()}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Results(broker, "agent").size() == 2; }, 120s))
      << fs::ReadFile(watchdog_log).value_or("");
  Json second = Results(broker, "agent")[1];
  EXPECT_EQ(second["state"], "failed") << second;
  EXPECT_EQ(second["reason"].get<std::string>().rfind(
                "official Agent update failed: updated Agent did not pass Broker health proof "
                "before timeout",
                0),
            0u)
      << second;
  EXPECT_EQ(fs::ReadFile(agent_exe).value_or(""), rebuilt);
  auto retained = fs::ListDir(workspaces).value_or(std::vector<std::string>{});
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_TRUE(fs::Exists(workspaces + "/" + retained[0] + "/official-update.json"));
  EXPECT_EQ(RunningBelow(workspaces), 1) << "the companion stays for the operator";
  EXPECT_TRUE(Eventually([&] {
    Json a = AgentEntry(broker, agent.id());
    return a.value("connected", false) && a["last_hello"]["agent"].value("build", "") == new_digest;
  }));
  EXPECT_TRUE(services.Stop());
}

}  // namespace
}  // namespace zelkaro::itest
