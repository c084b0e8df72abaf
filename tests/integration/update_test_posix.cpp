// Self-update end to end: the development broker signs a bundle with a rebuilt agent, the
// console agent stages it and starts the update process, which replaces the installed program
// (keeping a backup) and starts the new one, which connects with its new digest. A tampered
// bundle changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"
#include "tests/integration/subreaper_posix.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
namespace sfs = std::filesystem;
using base::json::Json;

// The agent's program without its debugging sections: a bundle entry holds at most 128 MiB, and
// the sanitizer build's agent is larger with them.
std::string AgentProgram(const TempDir& tmp) {
  return StrippedProgram(AgentBin(), tmp.Sub("agent-stripped"));
}

std::string Build(const Json& agents, const std::string& id) {
  for (const auto& a : agents) {
    if (a.value("agent_id", "") == id && a.value("connected", false)) {
      return a["last_hello"]["agent"].value("build", "");
    }
  }
  return "";
}

TEST(SelfUpdateTest, ConsoleAgentReplacesItselfAndRefusesATamperedBundle) {
  Subreaper reaper;
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_update", broker);
  ASSERT_TRUE(agent.EnableUpdates(broker).ok());

  // The installed agent lives beside agent.json; the new one differs by appended bytes.
  const std::string install = fs::Dir(agent.ConfigPath());
  const std::string installed = install + "/zelkaro-agent";
  const std::string original = AgentProgram(tmp);
  ASSERT_TRUE(fs::WriteFile(installed, original, fs::kPublicExecutable).ok());
  sfs::create_directories(tmp.Sub("new"));
  const std::string rebuilt = tmp.Sub("new/zelkaro-agent");
  std::string bytes = original + "\nrebuilt for the update test\n";
  ASSERT_TRUE(fs::WriteFile(rebuilt, bytes, fs::kPublic).ok());
  const std::string new_digest = "sha256:" + base::Sha256Hex(bytes);
  const std::string old_digest = "sha256:" + *fs::HashFile(installed);

  agent.binary = installed;
  Proc& proc = agent.Start();
  ASSERT_NE(proc.WaitFor("connected operating_mode", 60s), std::string::npos) << proc.Output();
  EXPECT_EQ(Build(Parse(broker.Cli("agents", {})), agent.id()), old_digest);

  const std::string bundle = tmp.Sub("agent-bundle.zip");
  CommandResult built = broker.Cli("bundle", {"--kind", "agent", "--out", bundle, rebuilt});
  ASSERT_EQ(built.exit_code, 0) << built.err;

  // One flipped byte with the original signature: refused, nothing changes.
  std::string tampered = *fs::ReadFile(bundle);
  tampered[tampered.size() / 2] ^= 0x01;
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("tampered.zip"), tampered, fs::kPublic).ok());
  Json refused =
      Parse(broker.Cli("job", {agent.id(), "--profile", "agent.update", "--bundle",
                               tmp.Sub("tampered.zip"), "--signature-file", bundle + ".sig.json"}));
  // Inline the agent checks the digest itself; a bundle above the inline size travels as a
  // transfer, whose fetch checks it first.
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_EQ(refused["state"], "failed") << refused;
  const std::string code = refused.value("error_code", "");
  if (code == "update_verify") {
    EXPECT_EQ(refused["error_message"], "update bundle hash mismatch");
  } else {
    EXPECT_EQ(code, "transfer_fetch_failed");
    EXPECT_EQ(refused["error_message"], "transfer hash mismatch");
  }
  EXPECT_EQ(*fs::HashFile(installed), old_digest.substr(7));

  Json done =
      Parse(broker.Cli("job", {agent.id(), "--profile", "agent.update", "--bundle", bundle}));
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done["state"], "succeeded") << done;
  // The old agent ends its session; the update process replaces it and starts the new one.
  EXPECT_TRUE(proc.WaitExit(30s)) << proc.Output();
  EXPECT_EQ(proc.ExitCode(), 0);
  EXPECT_TRUE(Eventually(
      [&] { return Build(Parse(broker.Cli("agents", {})), agent.id()) == new_digest; }, 60s))
      << *fs::ReadFile(agent.StateDir() + "/update.log");
  EXPECT_EQ(*fs::ReadFile(installed), bytes);
  std::vector<std::string> backups;
  for (const auto& e : sfs::directory_iterator(install)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("zelkaro-agent.previous-")) backups.push_back(name);
    EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ("sha256:" + *fs::HashFile(install + "/" + backups[0]), old_digest);
  auto log = fs::ReadFile(agent.StateDir() + "/update.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("update applied"), std::string::npos) << *log;
}

// Service operation under the test suite's service supervisor: the update process stops the
// agent's service, replaces the program, registers the watchdog's service and starts both; the
// supervisor runs the new agent.
TEST(SelfUpdateTest, ServiceAgentUpdatesUnderTheServiceManager) {
  Subreaper reaper;
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_service_update", broker);
  ASSERT_TRUE(agent.EnableUpdates(broker).ok());
  const std::string install = fs::Dir(agent.ConfigPath());
  const std::string installed = install + "/zelkaro-agent";
  const std::string original = AgentProgram(tmp);
  ASSERT_TRUE(fs::WriteFile(installed, original, fs::kPublicExecutable).ok());
  // A stand-in watchdog that reports readiness to its service manager and waits.
  ASSERT_TRUE(fs::WriteFile(install + "/zelkaro-watchdog",
                            "#!/bin/sh\npython3 -c 'import os, socket\n"
                            "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                            "s.sendto(b\"READY=1\", os.environ[\"NOTIFY_SOCKET\"])'\n"
                            "exec sleep 100000\n",
                            fs::kPublicExecutable)
                  .ok());

  // The supervisor passes its environment to its services.
  const std::string services = tmp.Sub("services");
  std::vector<std::string> env = agent.Env();
  Proc supervisor({ZK_DEVSERVICES_BIN, "-kill-after", "3s", services}, env);
  ASSERT_TRUE(Eventually([&] { return fs::Exists(services + "/control.sock"); }, 30s))
      << supervisor.Output();
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ZK_DEVSERVICES_BIN, services, "ctl"});
    return RunCommand(args);
  };
  CommandResult created = ctl(
      {"create", "zelkaroAgent", installed, "-config", agent.ConfigPath(), "-ca", agent.CaPath()});
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  ASSERT_EQ(ctl({"start", "zelkaroAgent"}).exit_code, 0);
  const std::string log_path = agent.StateDir() + "/agent.log";
  ASSERT_TRUE(Eventually(
      [&] {
        auto log = fs::ReadFile(log_path);
        return log.ok() && log->find("connected operating_mode") != std::string::npos;
      },
      60s));

  const std::string rebuilt = tmp.Sub("new/zelkaro-agent");
  sfs::create_directories(tmp.Sub("new"));
  const std::string bytes = original + "\nrebuilt for the service update test\n";
  ASSERT_TRUE(fs::WriteFile(rebuilt, bytes, fs::kPublicExecutable).ok());
  const std::string bundle = tmp.Sub("bundle.zip");
  ASSERT_EQ(broker.Cli("bundle", {"--kind", "agent", "--out", bundle, rebuilt}).exit_code, 0);
  Json done =
      Parse(broker.Cli("job", {agent.id(), "--profile", "agent.update", "--bundle", bundle}));
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done["state"], "succeeded") << done;
  const std::string new_digest = "sha256:" + base::Sha256Hex(bytes);
  EXPECT_TRUE(Eventually(
      [&] { return Build(Parse(broker.Cli("agents", {})), agent.id()) == new_digest; }, 90s))
      << *fs::ReadFile(agent.StateDir() + "/update.log") << supervisor.Output();
  // Both services run, the watchdog's registered by the update for the installed program.
  CommandResult watchdog = ctl({"config", "zelkaroWatchdog"});
  EXPECT_EQ(watchdog.exit_code, 0) << watchdog.out << watchdog.err;
  EXPECT_NE(watchdog.out.find(install + "/zelkaro-watchdog"), std::string::npos) << watchdog.out;
  EXPECT_NE(watchdog.out.find("Brackwell Lunetra RMM - Zelkaro Watchdog"), std::string::npos);
  auto running = [&](const char* name) {
    return ctl({"query", name}).out.find("\"state\":4") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return running("zelkaroWatchdog") && running("zelkaroAgent"); }))
      << supervisor.Output();
  // The update process ends once both run.
  EXPECT_TRUE(Eventually([&] {
    return fs::ReadFile(agent.StateDir() + "/update.log")->find("update applied") !=
           std::string::npos;
  })) << *fs::ReadFile(agent.StateDir() + "/update.log");
  EXPECT_EQ(*fs::ReadFile(installed), bytes);
  supervisor.RequestStop();
  EXPECT_TRUE(supervisor.WaitExit(30s));
}

// The update process killed at any moment leaves every installed file whole, old or new, and the
// installed agent starts.
TEST(SelfUpdateTest, KilledUpdateProcessLeavesEachFileOldOrNew) {
  Subreaper reaper;
  TempDir tmp;
  const std::string old_agent = *fs::ReadFile(AgentBin());
  const std::string new_agent = old_agent + "\nrebuilt for the kill test\n";
  const std::string stage = tmp.Sub("stage");
  sfs::create_directories(stage);
  ASSERT_TRUE(fs::WriteFile(stage + "/zelkaro-agent", new_agent, fs::kPrivateExecutable).ok());
  ASSERT_TRUE(fs::WriteFile(stage + "/update-public-key.next.pem", "new key", fs::kPrivate).ok());
  Proc ended({"/bin/true"});
  const int parent = ended.Pid();
  ASSERT_TRUE(ended.WaitExit(10s));

  int replaced = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string install = tmp.Sub("install-" + std::to_string(round));
    sfs::create_directories(install);
    const std::string target = install + "/zelkaro-agent";
    ASSERT_TRUE(fs::WriteFile(target, old_agent, fs::kPublicExecutable).ok());
    ASSERT_TRUE(fs::WriteFile(install + "/update-public-key.pem", "old key", fs::kPrivate).ok());
    {
      Proc update(
          {stage + "/zelkaro-agent", "-apply-update", target, "-parent-pid",
           std::to_string(parent)},
          {"ProgramData=" + tmp.Sub("pd"), "ZELKARO_SERVICE=", "INVOCATION_ID=", "NOTIFY_SOCKET="});
      ASSERT_GT(update.Pid(), 0);
      if (round < 11) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
        update.Kill();
      } else {
        EXPECT_TRUE(update.WaitExit(60s));  // the last round runs to its end
      }
    }
    auto agent = fs::ReadFile(target);
    ASSERT_TRUE(agent.ok()) << "round " << round;
    ASSERT_TRUE(*agent == old_agent || *agent == new_agent) << "round " << round;
    replaced += *agent == new_agent;
    auto key = fs::ReadFile(install + "/update-public-key.pem");
    ASSERT_TRUE(key.ok()) << "round " << round;
    EXPECT_TRUE(*key == "old key" || *key == "new key") << *key;
    CommandResult version = RunCommand({target, "-version"});
    EXPECT_EQ(version.exit_code, 0) << "round " << round << ": " << version.err;
  }
  EXPECT_GT(replaced, 0);
}

}  // namespace
}  // namespace zelkaro::itest
