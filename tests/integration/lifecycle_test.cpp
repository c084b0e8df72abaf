// The agent's life end to end: orderly stops in console and service operation, what the ledger
// keeps across a stop or a crash, and many jobs at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "ledger/ledger.h"
#include "platform/fs.h"
#include "platform/testing/notify_listener_posix.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {
namespace fs = platform::fs;
using base::json::Json;

// A broker and one agent in a temporary directory.
class LifecycleTest : public ::testing::Test {
 protected:
  void StartBrokerAndAgent(const std::string& agent_id) {
    broker_ =
        std::make_unique<Broker>(tmp_.Sub("broker"), std::vector<std::string>{"--auto-approve"});
    agent_ = std::make_unique<Agent>(tmp_.Sub("agent"), agent_id, *broker_);
  }
  Proc& StartAgent(std::vector<std::string> env = {}) {
    Proc& p = agent_->Start({}, std::move(env));
    EXPECT_NE(p.WaitFor("connected operating_mode=\"normal\"", 60s), std::string::npos)
        << p.Output();
    return p;
  }
  Json Job(std::vector<std::string> flags) {
    std::vector<std::string> args = {agent_->id()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = broker_->Cli("job", args);
    auto parsed = base::json::Parse(r.out);
    return parsed.ok() ? *parsed : Json(r.err + r.out);
  }
  Json Resend(const std::string& job_id) {
    auto r = broker_->Cli("resend", {agent_->id(), job_id});
    auto parsed = base::json::Parse(r.out);
    return parsed.ok() ? *parsed : Json(r.err + r.out);
  }
  Json Results() {
    auto parsed = base::json::Parse(broker_->Cli("results", {agent_->id()}).out);
    return parsed.ok() ? *parsed : Json::array();
  }
  // Whether the write-ahead log holds nothing (absent or empty).
  bool LogFolded() {
    auto wal = fs::Stat(agent_->LedgerPath() + "-wal");
    return !wal.ok() || wal->size == 0;
  }
  // The state of a job in the ledger's main file alone (a copy of it, without the log), or empty.
  std::string StateInMainFile(const std::string& job_id) {
    const std::string copy = tmp_.Sub("main-file-alone.db");
    (void)fs::Remove(copy);
    (void)fs::Remove(copy + "-wal");
    auto bytes = fs::ReadFile(agent_->LedgerPath());
    if (!bytes.ok() || !fs::WriteFile(copy, *bytes, fs::kPrivate).ok()) return "";
    auto ledger = ledger::Ledger::Open(copy);
    if (!ledger.ok()) return "";  // copied halfway through a checkpoint
    auto stored = (*ledger)->Reserve(job_id, "a_probe");
    (void)(*ledger)->Close();
    return stored.ok() && !stored->fresh ? stored->record.State : "";
  }

  TempDir tmp_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(LifecycleTest, StopIsOrderlyAndTheLedgerAloneKeepsEveryResult) {
  StartBrokerAndAgent("a_it_stop");
  Proc& p = StartAgent();
  std::string counter = tmp_.Sub("runs");
  Json done = Job({"--profile", "shell", "--job-id", "job_it_stop_done_01", "--script",
                   "echo run >> " + counter + "; echo done"});
  ASSERT_EQ(done["state"], "succeeded") << done;
  // A job still running when the agent stops is cancelled and its result recorded.
  std::string marker = tmp_.Sub("long-started");
  Proc running({BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--job-id",
                "job_it_stop_long_01", "--timeout", "120", "--wait", "5", "--script",
                "touch " + marker + "; sleep 100"});
  ASSERT_TRUE(Eventually([&] { return fs::Exists(marker); })) << p.Output();

  p.RequestStop();
  ASSERT_TRUE(p.WaitExit(30s)) << p.Output();
  EXPECT_EQ(p.ExitCode(), 0);
  EXPECT_NE(p.Output().find("agent stopped"), std::string::npos) << p.Output();
  EXPECT_TRUE(LogFolded());

  // Without its log file the ledger still answers both jobs from the main file.
  (void)fs::Remove(agent_->LedgerPath() + "-wal");
  Proc& again = StartAgent();
  EXPECT_EQ(again.Output().find("job ledger created"), std::string::npos);
  EXPECT_EQ(again.Output().find("warning: job ledger"), std::string::npos);
  EXPECT_EQ(Resend("job_it_stop_done_01"), done);
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");
  Json canceled = Resend("job_it_stop_long_01");
  EXPECT_EQ(canceled["state"], "canceled") << canceled;
  EXPECT_EQ(canceled["error_code"], "canceled");
}

TEST_F(LifecycleTest, ACrashOnceTheAgentIsIdleLosesNothingWithTheLogFile) {
  StartBrokerAndAgent("a_it_crash_idle");
  Proc& p = StartAgent();
  EXPECT_NE(p.Output().find("job ledger created path="), std::string::npos);
  std::string counter = tmp_.Sub("runs");
  Json done = Job({"--profile", "shell", "--job-id", "job_it_idle_done_01", "--script",
                   "echo run >> " + counter + "; echo done"});
  ASSERT_EQ(done["state"], "succeeded") << done;
  ASSERT_TRUE(Eventually([&] { return StateInMainFile("job_it_idle_done_01") == "succeeded"; }));
  agent_->Kill();
  (void)fs::Remove(agent_->LedgerPath() + "-wal");
  StartAgent();
  EXPECT_EQ(Resend("job_it_idle_done_01"), done);
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");
}

TEST_F(LifecycleTest, ALostLedgerIsNeverSilent) {
  StartBrokerAndAgent("a_it_lost_ledger");
  StartAgent();
  agent_->Kill();
  ASSERT_TRUE(fs::WriteFile(agent_->LedgerPath(), "", fs::kPrivate).ok());  // emptied by a crash
  (void)fs::Remove(agent_->LedgerPath() + "-wal");
  Proc& p = StartAgent();
  EXPECT_NE(p.Output().find("warning: job ledger \"" + agent_->LedgerPath() +
                            "\" held no job records; starting with an empty ledger"),
            std::string::npos)
      << p.Output();
}

TEST_F(LifecycleTest, ALostMachineKeyIsNotADeadEnd) {
  StartBrokerAndAgent("a_it_lost_machine_key");
  StartAgent();
  agent_->Kill();
  ASSERT_TRUE(fs::RemoveAll(tmp_.Sub("agent/machine-key")).ok());
  // A new machine key, a new identity (approved again) and a new transport key; the old
  // transport key file is kept aside.
  Proc& p = StartAgent();
  EXPECT_NE(p.Output().find("warning: credential transport key"), std::string::npos) << p.Output();
  auto vault = fs::ListDir(agent_->StateDir() + "/vault");
  ASSERT_TRUE(vault.ok());
  EXPECT_EQ(vault->size(), 2u);
  EXPECT_EQ(Job({"--profile", "status"})["state"], "succeeded");
}

TEST_F(LifecycleTest, ServiceOperationReportsReadinessAndStopsInOrder) {
  StartBrokerAndAgent("a_it_service");
  platform::testing::NotifyListener notify(tmp_.Sub("notify.sock"));
  ASSERT_TRUE(notify.ok());
  Proc& p = StartAgent({"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_TRUE(notify.WaitFor("READY=1", 30s));
  auto agents = broker_->Cli("agents", {});
  EXPECT_NE(agents.out.find(R"("install_mode": "service")"), std::string::npos) << agents.out;

  p.RequestStop();
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 30s));
  ASSERT_TRUE(p.WaitExit(30s)) << p.Output();
  EXPECT_EQ(p.ExitCode(), 0) << p.Output();
  EXPECT_NE(p.Output().find("agent stopped"), std::string::npos) << p.Output();
  EXPECT_TRUE(LogFolded());
}

// Descriptors the process holds now, or -1 once it is gone.
int OpenDescriptors(int pid) {
  auto list = fs::ListDir("/proc/" + std::to_string(pid) + "/fd");
  return list.ok() ? static_cast<int>(list->size()) : -1;
}

TEST_F(LifecycleTest, ManyJobsAtOnceEachRunOnceWithBoundedResources) {
  StartBrokerAndAgent("a_it_many_jobs");
  Proc& p = StartAgent();
  const int pid = p.Pid();
  ASSERT_GT(pid, 0);
  int jobs = 100;
  if (const char* n = std::getenv("ZK_IT_MANY_JOBS")) jobs = std::atoi(n);
  std::string counter = tmp_.Sub("runs");

  std::atomic<bool> sampling{true};
  std::atomic<int> most_fds{0};
  std::thread sampler([&] {
    while (sampling) {
      most_fds = std::max(most_fds.load(), OpenDescriptors(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto sent = broker_->Cli("job", {agent_->id(), "--profile", "shell", "--count",
                                   std::to_string(jobs), "--job-id", "job_it_many", "--timeout",
                                   "300", "--script", "echo x >> " + counter + "; sleep 0.2"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  Json results;
  bool all = Eventually(
      [&] {
        results = Results();
        return results.size() >= static_cast<size_t>(jobs);
      },
      300s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all) << results.size() << " results";

  // Every job answered once, every script ran once.
  std::map<std::string, int> answers;
  for (const auto& r : results) {
    const Json& payload = r["envelope"]["payload"];
    EXPECT_EQ(payload["state"], "succeeded") << payload;
    ++answers[payload.value("job_id", "")];
  }
  EXPECT_EQ(answers.size(), static_cast<size_t>(jobs));
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(base::Split(base::TrimSpace(*fs::ReadFile(counter)), '\n').size(),
            static_cast<size_t>(jobs));
  // 32 jobs run at once with about eight descriptors each; the rest wait without any.
  EXPECT_GT(most_fds.load(), 0);
  EXPECT_LE(most_fds.load(), 32 * 10 + 64) << "descriptors grew with the number of jobs";
  std::cout << "jobs=" << jobs << " most_descriptors=" << most_fds.load() << "\n";
}

}  // namespace
}  // namespace zelkaro::itest
