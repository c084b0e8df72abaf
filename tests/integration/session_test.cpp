// Jobs end to end: the development broker sends, the real agent runs, over mutual TLS.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {
namespace fs = platform::fs;
using base::json::Json;

// A process that has not ended (a zombie waiting for its parent counts as ended).
bool Alive(int pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

struct JobAnswer {
  int exit_code = -1;
  Json json;  // the result payload, or the whole envelope with --envelope
  std::string err;
  std::string Str(const char* key) const { return json.value(key, std::string()); }
};

JobAnswer ParseAnswer(const CommandResult& r) {
  JobAnswer a;
  a.exit_code = r.exit_code;
  a.err = r.err + r.out;
  auto parsed = base::json::Parse(r.out);
  if (parsed.ok()) a.json = *parsed;
  return a;
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    broker_ = new Broker(tmp_->Sub("broker"), {"--auto-approve"});
    agent_ = new Agent(tmp_->Sub("agent"), "a_it_session", *broker_);
    StartAgent();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete broker_;
    delete tmp_;
  }
  static void StartAgent() {
    Proc& p = agent_->Start();
    size_t from = p.Output().size();
    if (p.WaitFor("connected operating_mode=\"normal\"", 60s, from) == std::string::npos) {
      FAIL() << "agent did not connect:\n" << p.Output();
    }
  }
  static JobAnswer Job(std::vector<std::string> flags, std::chrono::milliseconds timeout = 120s) {
    std::vector<std::string> args = {agent_->id()};
    args.insert(args.end(), flags.begin(), flags.end());
    return ParseAnswer(broker_->Cli("job", args, timeout));
  }
  static JobAnswer Resend(const std::string& job_id, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {agent_->id(), job_id};
    args.insert(args.end(), flags.begin(), flags.end());
    return ParseAnswer(broker_->Cli("resend", args));
  }
  static std::string Scratch(const std::string& name) { return tmp_->Sub(name); }

  static TempDir* tmp_;
  static Broker* broker_;
  static Agent* agent_;
};
TempDir* SessionTest::tmp_ = nullptr;
Broker* SessionTest::broker_ = nullptr;
Agent* SessionTest::agent_ = nullptr;

TEST_F(SessionTest, ShellJobAndStatus) {
  auto r =
      Job({"--profile", "shell", "--script", "echo hello; echo oops >&2; exit 0", "--envelope"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.json["type"], "job.result");
  EXPECT_EQ(r.json["protocol"], "zelkaro");
  EXPECT_EQ(r.json["flags"], Json::array());
  std::string corr = r.json["correlation_id"];
  EXPECT_FALSE(corr.empty());
  // The correlation id is the one the broker sent with the request.
  auto jobs = base::json::Parse(broker_->Cli("jobs", {agent_->id()}).out);
  ASSERT_TRUE(jobs.ok());
  EXPECT_NE(base::json::Dump(*jobs).find(corr), std::string::npos);
  Json payload = r.json["payload"];
  EXPECT_EQ(payload["state"], "succeeded");
  EXPECT_EQ(payload["exit_code"], 0);
  EXPECT_EQ(payload["stdout"], "hello\n");
  EXPECT_EQ(payload["stderr"], "oops\n");
  EXPECT_FALSE(payload["job_id"].get<std::string>().empty());

  auto failed = Job({"--profile", "shell", "--script", "exit 3"});
  EXPECT_EQ(failed.Str("state"), "failed");
  EXPECT_EQ(failed.json["exit_code"], 3);
  EXPECT_FALSE(failed.json.contains("error_code"));

  auto status = Job({"--profile", "status"});
  ASSERT_EQ(status.Str("state"), "succeeded") << status.err;
  Json st = status.json["result"];
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["architecture"], "amd64");
  EXPECT_EQ(st["privilege"], platform::IsElevated() ? "administrator" : "standard-user");
  EXPECT_EQ(st["os_version"].size(), 3u);

  auto unknown = Job({"--profile", "Status"});
  EXPECT_EQ(unknown.Str("state"), "denied");
  EXPECT_EQ(unknown.Str("error_code"), "profile_denied");
  EXPECT_EQ(unknown.Str("error_message"), "unknown execution profile");
}

TEST_F(SessionTest, FinishedJobIsAnsweredFromTheLedgerAlsoAfterRestart) {
  std::string counter = Scratch("runs-finished");
  auto first = Job({"--profile", "shell", "--job-id", "job_it_finished_0001", "--script",
                    "echo run >> " + counter + "; echo result"});
  ASSERT_EQ(first.Str("state"), "succeeded") << first.err;
  auto again = Resend("job_it_finished_0001");
  EXPECT_EQ(again.json, first.json);
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");

  agent_->Kill();
  StartAgent();
  auto after_restart = Resend("job_it_finished_0001");
  EXPECT_EQ(after_restart.json, first.json);
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");
}

TEST_F(SessionTest, RunningJobIsNotStartedTwiceAndCanBeCanceled) {
  std::string counter = Scratch("runs-running");
  std::string release = Scratch("release-running");
  // The script runs until the test releases it (at most about 25 s).
  Proc first({BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--job-id",
              "job_it_running_0001", "--timeout", "30", "--script",
              "echo run >> " + counter + "; i=0; while [ ! -e " + release +
                  " ] && [ $i -lt 250 ]; do sleep 0.1; i=$((i+1)); done; echo done"});
  // Wait until the script has started.
  ASSERT_TRUE(Eventually([&] { return fs::Exists(counter); }));
  auto dup = Resend("job_it_running_0001");
  EXPECT_EQ(dup.Str("state"), "denied");
  EXPECT_EQ(dup.Str("error_code"), "job_already_running");
  EXPECT_EQ(dup.Str("error_message"), "job is already running");
  EXPECT_EQ(dup.json["exit_code"], -1);
  ASSERT_TRUE(fs::WriteFile(release, "", fs::Access::kPublic).ok());
  ASSERT_TRUE(first.WaitExit(60s));
  auto out = base::json::Parse(first.Output().substr(first.Output().find('{')));
  ASSERT_TRUE(out.ok()) << first.Output();
  EXPECT_EQ((*out)["state"], "succeeded");
  EXPECT_EQ((*out)["stdout"], "done\n");
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");

  // Cancel a sleeping script.
  std::string marker = Scratch("cancel-started");
  Proc sleeping({BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--job-id",
                 "job_it_cancel_00001", "--timeout", "60", "--script",
                 "echo started; touch " + marker + "; sleep 50"});
  ASSERT_TRUE(Eventually([&] { return fs::Exists(marker); }));
  ASSERT_EQ(broker_->Cli("cancel", {agent_->id(), "job_it_cancel_00001"}).exit_code, 0);
  ASSERT_TRUE(sleeping.WaitExit(30s));
  auto canceled = base::json::Parse(sleeping.Output().substr(sleeping.Output().find('{')));
  ASSERT_TRUE(canceled.ok()) << sleeping.Output();
  EXPECT_EQ((*canceled)["state"], "canceled");
  EXPECT_EQ((*canceled)["error_code"], "canceled");
  EXPECT_EQ((*canceled)["error_message"], "execution canceled by operator");
  EXPECT_EQ((*canceled)["stdout"], "started\n");
  // A cancel for an unknown job produces nothing: the next message's answer is the only new one
  // (the agent reads its messages in order).
  size_t results = base::json::Parse(broker_->Cli("results", {agent_->id()}).out)->size();
  ASSERT_EQ(broker_->Cli("cancel", {agent_->id(), "job_it_nobody_00001"}).exit_code, 0);
  ASSERT_EQ(Job({"--profile", "status"}).Str("state"), "succeeded");
  EXPECT_EQ(base::json::Parse(broker_->Cli("results", {agent_->id()}).out)->size(), results + 1);
}

TEST_F(SessionTest, TimeoutOutputLimitsAndBackgroundChildren) {
  auto timed = Job({"--profile", "shell", "--timeout", "2", "--script", "echo before; sleep 30"});
  EXPECT_EQ(timed.Str("state"), "timed_out") << timed.err;
  EXPECT_EQ(timed.Str("error_code"), "timeout");
  EXPECT_EQ(timed.Str("error_message"), "execution deadline exceeded");
  EXPECT_EQ(timed.Str("stdout"), "before\n");

  auto limited = Job({"--profile", "shell", "--output-limit", "10", "--script",
                      "printf 12345678; printf abcde >&2"});
  EXPECT_EQ(limited.Str("stdout"), "12345678");
  EXPECT_EQ(limited.Str("stderr"), "ab");
  EXPECT_EQ(limited.json["truncated"], true);

  auto big = Job({"--profile", "shell", "--output-limit", "0", "--script",
                  "head -c 1048586 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(big.Str("stdout").size(), 1048576u);
  EXPECT_EQ(big.json["truncated"], true);

  std::string pidfile = Scratch("bg.pid");
  auto bg = Job({"--profile", "shell", "--script",
                 "sleep 300 > /dev/null 2>&1 & echo $! > " + pidfile + "; echo parent done"});
  EXPECT_EQ(bg.Str("state"), "succeeded");
  int pid = std::stoi(*fs::ReadFile(pidfile));
  EXPECT_FALSE(Alive(pid)) << "background child " << pid << " outlived its job";
}

TEST_F(SessionTest, TimeWindow) {
  auto at = [](std::chrono::seconds d) { return base::Time::Now().Add(d).Format(); };
  // The exact edges (60 s left for 60 s runs, 61 s does not) are the window check's own tests;
  // here the margins leave room for a slow machine.
  auto runs = Job({"--profile", "shell", "--script", "true", "--timeout", "60", "--not-before",
                   at(-60s), "--expires-at", at(120s)});
  EXPECT_EQ(runs.Str("state"), "succeeded") << runs.err;
  auto too_long = Job({"--profile", "shell", "--script", "true", "--timeout", "61", "--not-before",
                       at(-60s), "--expires-at", at(61s), "--wait", "20"});
  EXPECT_EQ(too_long.Str("state"), "denied");
  EXPECT_EQ(too_long.Str("error_code"), "expired");
  EXPECT_EQ(too_long.Str("error_message"), "job authorization window expired");
  auto early = Job({"--profile", "shell", "--script", "true", "--job-id", "job_it_deferred_001",
                    "--not-before", at(3s), "--expires-at", at(600s), "--wait", "20"});
  EXPECT_EQ(early.Str("state"), "deferred");
  EXPECT_EQ(early.Str("error_code"), "not_before");
  EXPECT_EQ(early.Str("error_message"), "job is not eligible yet");
  // Sent again until it is eligible; then it runs.
  JobAnswer later;
  EXPECT_TRUE(Eventually(
      [&] {
        later = Resend("job_it_deferred_001");
        return later.Str("state") != "deferred";
      },
      60s));
  EXPECT_EQ(later.Str("state"), "succeeded");
  const std::string now = at(0s);
  auto empty =
      Job({"--profile", "shell", "--script", "true", "--not-before", now, "--expires-at", now});
  EXPECT_EQ(empty.Str("error_code"), "invalid_schedule");
}

TEST_F(SessionTest, TwoResultsAtOnceArriveWhole) {
  const std::string script = "sleep 1; head -c 300000 /dev/zero | tr '\\0' a";
  Proc a(
      {BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--script", script});
  Proc b(
      {BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--script", script});
  ASSERT_TRUE(a.WaitExit(60s) && b.WaitExit(60s));
  for (Proc* p : {&a, &b}) {
    auto out = base::json::Parse(p->Output().substr(p->Output().find('{')));
    ASSERT_TRUE(out.ok()) << p->Output().substr(0, 300);
    EXPECT_EQ((*out)["stdout"].get<std::string>(), std::string(300000, 'a'));
  }
}

TEST_F(SessionTest, BadInputIsSurvived) {
  std::string counter = Scratch("runs-bad-input");
  auto kept = Job({"--profile", "shell", "--job-id", "job_it_kept_000001", "--script",
                   "echo run >> " + counter + "; echo kept"});
  ASSERT_EQ(kept.Str("state"), "succeeded");
  Proc& p = agent_->proc();
  auto env = [](const std::string& protocol, int version, const std::string& id,
                const std::string& corr, const std::string& payload) {
    return R"({"protocol":")" + protocol + R"(","version":)" + std::to_string(version) +
           R"(,"type":"job.execute","message_id":")" + id + R"(","correlation_id":")" + corr +
           R"(","timestamp":"2026-01-01T00:00:00Z","flags":[],"payload":)" + payload + "}";
  };
  const std::string id16(16, 'm'), id15(15, 'm'), id65(65, 'm');
  struct Case {
    std::string text;
    std::string log;  // expected log text, empty: silently dropped
  } cases[] = {
      {env("Zelkaro", 1, id16, id16, "{}"), "reject envelope: unsupported protocol"},
      {env("zelkaro", 2, id16, id16, "{}"), "reject envelope: unsupported protocol"},
      {env("zelkaro", 1, id15, id16, "{}"), "reject envelope: invalid message_id"},
      {env("zelkaro", 1, id16, id65, "{}"), "reject envelope: invalid correlation_id"},
      {env("zelkaro", 1, id16, id16, "\"not a job\""), ""},
      {env("zelkaro", 1, id16, id16, R"({"job_id":5})"), ""},
  };
  for (const auto& c : cases) {
    size_t from = p.Output().size();
    ASSERT_EQ(broker_->Cli("raw", {agent_->id(), "--text", c.text}).exit_code, 0);
    if (!c.log.empty()) {
      EXPECT_NE(p.WaitFor(c.log, 10s, from), std::string::npos) << c.text;
    }
  }
  // Still connected and answering.
  auto ok = Job({"--profile", "shell", "--script", "echo alive"});
  EXPECT_EQ(ok.Str("stdout"), "alive\n");

  // A message over 12 MiB ends the session; the agent reconnects and keeps its results.
  std::string big = tmp_->Sub("big.txt");
  ASSERT_TRUE(fs::WriteFile(big, std::string(12 * 1024 * 1024 + 1, ' '), fs::kPrivate).ok());
  size_t from = p.Output().size();
  ASSERT_EQ(broker_->Cli("raw", {agent_->id(), "--file", big}).exit_code, 0);
  EXPECT_NE(p.WaitFor("connection ended: ", 30s, from), std::string::npos)
      << p.Output().substr(from);
  EXPECT_NE(p.WaitFor("connected operating_mode=", 30s, from), std::string::npos);
  // A message that is not JSON ends the session as well.
  from = p.Output().size();
  ASSERT_EQ(broker_->Cli("raw", {agent_->id(), "--text", "{not json"}).exit_code, 0);
  EXPECT_NE(p.WaitFor("connection ended: ", 30s, from), std::string::npos);
  EXPECT_NE(p.WaitFor("connected operating_mode=", 30s, from), std::string::npos);
  EXPECT_FALSE(p.Exited());
  auto again = Resend("job_it_kept_000001");
  EXPECT_EQ(again.json, kept.json);
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");
}

TEST_F(SessionTest, SilentBrokerIsLeftAfterTheReadDeadline) {
  Proc& p = agent_->proc();
  size_t from = p.Output().size();
  ASSERT_EQ(broker_->Cli("mute", {agent_->id()}).exit_code, 0);
  // The development timings put the read deadline at 4 s.
  size_t ended = p.WaitFor("connection ended: ", 30s, from);
  ASSERT_NE(ended, std::string::npos) << p.Output().substr(from);
  EXPECT_NE(p.WaitFor("reconnecting in ", 10s, ended), std::string::npos);
  EXPECT_NE(p.WaitFor("connected operating_mode=", 30s, ended), std::string::npos);
}

TEST_F(SessionTest, JobInterruptedByACrashIsNeverRunAgain) {
  std::string counter = Scratch("runs-crash");
  Proc running({BrokerBin(), "job", broker_->dir(), agent_->id(), "--profile", "shell", "--job-id",
                "job_it_crash_000001", "--timeout", "60", "--wait", "5", "--script",
                "echo run >> " + counter + "; sleep 30"});
  // The redirection creates the file before echo writes to it: wait for the line.
  ASSERT_TRUE(Eventually([&] {
    auto text = fs::ReadFile(counter);
    return text.ok() && *text == "run\n";
  }));
  agent_->Kill();  // SIGKILL of the whole process group
  StartAgent();
  auto dup = Resend("job_it_crash_000001");
  EXPECT_EQ(dup.Str("state"), "reserved");
  EXPECT_EQ(dup.Str("error_code"), "duplicate_in_progress");
  EXPECT_EQ(dup.Str("error_message"), "job already reserved");
  EXPECT_EQ(*fs::ReadFile(counter), "run\n");
}

TEST(RecoveryModeTest, AcceptForRecoveryEndsTheSession) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve", "--operating-mode", "recovery"});
  Agent agent(tmp.Sub("agent"), "a_it_recovery", broker);
  Proc& p = agent.Start();
  ASSERT_NE(
      p.WaitFor("connection ended: broker rejected normal operation: {Type:\"bootstrap.accept\"",
                60s),
      std::string::npos)
      << p.Output();
  EXPECT_NE(p.Output().find("OperatingMode:\"recovery\""), std::string::npos);
  // Back-off between attempts, then the next attempt.
  size_t at = p.WaitFor("reconnecting in 1.", 10s);
  EXPECT_NE(at, std::string::npos);
  EXPECT_NE(p.WaitFor("connecting broker=", 10s, at), std::string::npos);
  EXPECT_NE(p.WaitFor("reconnecting in 2.", 10s, at), std::string::npos) << p.Output();
}

TEST(EndpointRotationTest, StartsWhereAuthorizationSucceededThenRotates) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_rotation", broker);
  // The first endpoint has nothing listening; the second is the broker.
  std::string dead = "wss://127.0.0.1:1/v1/agent";
  ASSERT_TRUE(fs::WriteFile(agent.ConfigPath(),
                            R"({"agent_id":"a_it_rotation","machine_name":"m",
      "server":{"address":"127.0.0.1","port":1,"tls_server_name":"localhost"},
      "servers":[{"address":"127.0.0.1","port":)" +
                                broker.Port() + R"(,"tls_server_name":"localhost"}],
      "file_transfer":{"enabled":false,"roots":[],"max_bytes":0},
      "update":{"enabled":false,"public_key_file":""},"metadata":{}})",
                            fs::kPublic)
                  .ok());
  Proc& p = agent.Start();
  size_t failed = p.WaitFor("identity initialization failed broker=\"" + dead + "\"", 30s);
  ASSERT_NE(failed, std::string::npos) << p.Output();
  size_t first = p.WaitFor("connecting broker=\"", 30s, failed);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(p.Output().substr(first, broker.Url().size()), broker.Url());
  ASSERT_NE(p.WaitFor("connected operating_mode=", 30s, first), std::string::npos);
  ASSERT_EQ(broker.Cli("mute", {"a_it_rotation"}).exit_code, 0);
  size_t second = p.WaitFor("connecting broker=\"", 30s, first);
  ASSERT_NE(second, std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().substr(second, dead.size()), dead);
  size_t third = p.WaitFor("connecting broker=\"", 30s, second);
  ASSERT_NE(third, std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().substr(third, broker.Url().size()), broker.Url());
}

}  // namespace
}  // namespace zelkaro::itest
