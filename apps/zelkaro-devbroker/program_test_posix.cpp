// Runs the built zelkaro-devbroker program as separate processes: init, serve, the commands
// that talk to a running broker, and the end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "material.h"
#include "platform/fs.h"
#include "test_agent.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& out_file,
            const std::string& err_file) {
  const std::string binary = ZELKARO_DEVBROKER_BINARY;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("devbroker-run-");
    ASSERT_TRUE(d.ok());
    root_ = *d;
    dir_ = fs::Join(root_, "broker");
  }

  void TearDown() override {
    StopServe();
    (void)fs::RemoveAll(root_);
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    const std::string out = fs::Join(root_, "run.out"), err = fs::Join(root_, "run.err");
    ProcessResult r;
    r.code = Wait(Spawn(args, out, err));
    r.out = fs::ReadFile(out).ok() ? *fs::ReadFile(out) : "";
    r.err = fs::ReadFile(err).ok() ? *fs::ReadFile(err) : "";
    return r;
  }

  // Starts "serve" and waits for its "serving" line.
  void StartServe(std::vector<std::string> flags) {
    std::vector<std::string> args = {"serve", dir_, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    serve_out_ = fs::Join(root_, "serve.out");
    serve_pid_ = Spawn(args, serve_out_, fs::Join(root_, "serve.err"));
    ASSERT_GT(serve_pid_, 0);
    for (int i = 0; i < 2000; ++i) {
      auto text = fs::ReadFile(serve_out_);
      if (text.ok() && base::EndsWith(*text, "\n")) {
        serving_line_ = *text;
        break;
      }
      int status = 0;
      ASSERT_EQ(::waitpid(serve_pid_, &status, WNOHANG), 0) << "serve ended early";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(serving_line_.empty()) << "no serving line";
    auto info = json::Parse(*fs::ReadFile(fs::Join(dir_, kServeFile)));
    ASSERT_TRUE(info.ok());
    listen_ = info->value("listen", "");
    EXPECT_EQ(info->value("pid", 0), serve_pid_);
    ca_pem_ = *fs::ReadFile(fs::Join(dir_, kRootCaFile));
  }

  int StopServe() {
    if (serve_pid_ <= 0) return -1;
    ::kill(serve_pid_, SIGTERM);
    int code = Wait(serve_pid_);
    serve_pid_ = 0;
    return code;
  }

  std::string root_, dir_, serve_out_, serving_line_, listen_, ca_pem_;
  pid_t serve_pid_ = 0;
};

TEST_F(Program, ServesAgentsAndRunsJobsFromTheCommandLine) {
  auto init = Run({"init", dir_});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_NE(init.out.find("created " + fs::Join(dir_, kCaKeyFile)), std::string::npos);
  auto again = Run({"init", dir_});
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("kept " + fs::Join(dir_, kCaKeyFile)), std::string::npos);

  StartServe({"--auto-approve"});
  static const std::regex kServing(
      R"(serving broker=wss://127\.0\.0\.1:[0-9]+/v1/agent admin=127\.0\.0\.1:[0-9]+\n)");
  EXPECT_TRUE(std::regex_match(serving_line_, kServing)) << serving_line_;
  EXPECT_NE(serving_line_.find(listen_), std::string::npos);

  // A tiny agent that answers every job with "done".
  TestAgent agent = TestAgent::Create("a_cli");
  ASSERT_TRUE(agent.Enroll(listen_, ca_pem_).ok());
  auto conn = agent.Connect(listen_, ca_pem_);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  std::thread responder([&] {
    for (;;) {
      auto msg = (*conn)->Read();
      if (!msg.ok()) return;
      wire::Envelope env;
      wire::JobRequest req;
      if (!json::Unmarshal(msg->data, env).ok() || env.Type != wire::kTypeJobExecute ||
          !json::Unmarshal(env.Payload.text, req).ok()) {
        continue;
      }
      wire::JobResult r;
      r.JobID = req.JobID;
      r.State = wire::kStateSucceeded;
      r.Stdout = "done: " + req.Script;
      auto reply = wire::NewEnvelope(wire::kTypeJobResult, env.CorrelationID,
                                     json::RawJson(json::Marshal(r)));
      (void)(*conn)->WriteText(json::Marshal(reply));
    }
  });

  auto job = Run({"job", dir_, "a_cli", "--profile", "shell", "--script", "echo hi", "--timeout",
                  "5", "--job-id", "job_cli"});
  EXPECT_EQ(job.code, 0) << job.err;
  auto payload = json::Parse(job.out);
  ASSERT_TRUE(payload.ok()) << job.out;
  EXPECT_EQ((*payload)["job_id"], "job_cli");
  EXPECT_EQ((*payload)["stdout"], "done: echo hi");
  EXPECT_NE(job.out.find("\n  \"job_id\""), std::string::npos) << "not indented by two spaces";

  auto resend = Run({"resend", dir_, "a_cli", "job_cli", "--envelope"});
  EXPECT_EQ(resend.code, 0) << resend.err;
  auto envelope = json::Parse(resend.out);
  ASSERT_TRUE(envelope.ok()) << resend.out;
  EXPECT_EQ((*envelope)["type"], "job.result");
  EXPECT_EQ((*envelope)["payload"]["job_id"], "job_cli");

  auto results = Run({"results", dir_, "a_cli"});
  ASSERT_EQ(results.code, 0) << results.err;
  EXPECT_EQ(json::Parse(results.out)->size(), 2u);
  auto agents = Run({"agents", dir_});
  ASSERT_EQ(agents.code, 0) << agents.err;
  EXPECT_EQ((*json::Parse(agents.out))[0]["connected"], true);

  // No answer from an agent that is not there: exit status 1.
  auto absent = Run({"job", dir_, "a_absent", "--profile", "shell", "--wait", "1"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("no result"), std::string::npos) << absent.err;

  (*conn)->Close();
  responder.join();
  EXPECT_EQ(StopServe(), 0);
  EXPECT_FALSE(fs::Exists(fs::Join(dir_, kServeFile)));
  auto stopped = Run({"agents", dir_});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("no running broker"), std::string::npos) << stopped.err;
}

TEST_F(Program, ApprovesPendingRequestsFromTheCommandLine) {
  ASSERT_EQ(Run({"init", dir_}).code, 0);
  StartServe({});
  TestAgent agent = TestAgent::Create("a_pending");
  agent.machine_name = "desk 7";
  auto first = agent.Authorize(listen_, ca_pem_, agent.AuthorizationBody());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 202);
  const std::string id = json::Parse(first->body)->value("request_id", "");

  auto pending = Run({"pending", dir_});
  ASSERT_EQ(pending.code, 0) << pending.err;
  EXPECT_EQ(pending.out, id + " agent_id=a_pending machine_name=\"desk 7\"\n");
  auto approve = Run({"approve", dir_, id});
  EXPECT_EQ(approve.code, 0) << approve.err;
  EXPECT_EQ(Run({"pending", dir_}).out, "");
  EXPECT_TRUE(agent.Enroll(listen_, ca_pem_).ok());
  EXPECT_EQ(Run({"approve", dir_, "req_unknown"}).code, 1);
}

TEST_F(Program, SchedulesAndScheduledResultsFromTheCommandLine) {
  ASSERT_EQ(Run({"init", dir_}).code, 0);
  StartServe({"--auto-approve"});
  const std::string specs = fs::Join(root_, "specs.json");
  ASSERT_TRUE(fs::WriteFile(specs, R"([{"id": "sch_hello", "package": "demo-tools",
      "command": "hello", "arguments": {}, "kind": "interval", "every_seconds": 60,
      "enabled": true, "catch_up": "latest"}])",
                            fs::kPrivate)
                  .ok());
  auto first = Run({"schedule", dir_, "a_cli", "--file", specs});
  ASSERT_EQ(first.code, 0) << first.err;
  static const std::regex kStored(
      "stored revision=1 agent_id=a_cli schedules=1, not sent now \\(agent is not connected\\): "
      "sent when it connects\n"
      "  sch_hello revision=1 kind=interval every_seconds=60 package=demo-tools command=hello "
      "enabled=true catch_up=latest created_at=20[0-9-]+T[0-9:.]+Z\n");
  EXPECT_TRUE(std::regex_match(first.out, kStored)) << first.out;
  auto given = Run({"schedule", dir_, "a_cli", "--file", specs, "--revision", "5"});
  EXPECT_EQ(given.out.rfind("stored revision=5 ", 0), 0u) << given.out << given.err;
  EXPECT_EQ(json::Parse(Run({"schedules", dir_, "a_cli"}).out)->value("revision", 0), 5);
  ASSERT_TRUE(fs::WriteFile(specs, R"({"id": "sch_hello"})", fs::kPrivate).ok());
  auto not_array = Run({"schedule", dir_, "a_cli", "--file", specs});
  EXPECT_EQ(not_array.code, 1);
  EXPECT_NE(not_array.err.find("does not hold a JSON array"), std::string::npos) << not_array.err;

  // A result whose acknowledgement is lost, sent again: listed once, with one repeat.
  auto mode = Run({"scheduled-results-mode", dir_, "lose-ack"});
  EXPECT_EQ(mode.out, "scheduled results mode lose-ack (was ok)\n") << mode.err;
  TestAgent agent = TestAgent::Create("a_cli");
  ASSERT_TRUE(agent.Enroll(listen_, ca_pem_).ok());
  wire::ScheduledResult r;
  r.OccurrenceID = "occ_0123456789abcdef0123456789abcdef";
  r.ScheduleID = "sch_hello";
  r.Revision = 5;
  r.ScheduledFor = *base::Time::Parse("2026-03-01T09:00:00Z");
  r.State = "succeeded";
  r.Result = json::RawJson(R"({"job_id":"sj_1","state":"succeeded","exit_code":0,"stdout":"hi"})");
  auto upload = [&] {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://" + listen_ + "/v1/scheduled-results/agent";
    req.body = json::Marshal(r);
    auto res = net::HttpsDo(base::Context::Background(), agent.Tls(ca_pem_, true), req);
    return res.ok() ? res->status : 0;
  };
  EXPECT_EQ(upload(), 500);
  EXPECT_EQ(Run({"scheduled-results-mode", dir_, "ok"}).code, 0);
  EXPECT_EQ(upload(), 200);
  auto listed = Run({"scheduled-results", dir_, "a_cli"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto lines = base::Split(listed.out, '\n');
  ASSERT_EQ(lines.size(), 2u) << listed.out;  // one line and the end
  auto item = json::Parse(lines[0]);
  ASSERT_TRUE(item.ok()) << listed.out;
  EXPECT_EQ((*item)["occurrence_id"], r.OccurrenceID);
  EXPECT_EQ((*item)["scheduled_for"], "2026-03-01T09:00:00Z");
  EXPECT_EQ((*item)["stdout"], "hi");
  EXPECT_EQ((*item)["repeats"], 1);
}

TEST_F(Program, SendsRecoveryCommandsToTheWatchdogFromTheCommandLine) {
  ASSERT_EQ(Run({"init", dir_}).code, 0);
  StartServe({"--auto-approve", "--recovery-heartbeat", "9s"});
  TestAgent agent = TestAgent::Create("a_cli");
  ASSERT_TRUE(agent.Enroll(listen_, ca_pem_).ok());
  ASSERT_TRUE(agent.EnrollRecovery(listen_, ca_pem_).ok());
  wire::Accept accept;
  auto conn = agent.ConnectRecovery(listen_, ca_pem_, &accept);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ(accept.HeartbeatSeconds, 9);

  // A tiny watchdog that answers every command with what it received.
  std::mutex mu;
  std::vector<std::string> types;  // of every envelope received
  std::thread responder([&] {
    for (;;) {
      auto msg = (*conn)->Read();
      if (!msg.ok()) return;
      wire::Envelope env;
      if (!json::Unmarshal(msg->data, env).ok()) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        types.push_back(env.Type);
      }
      wire::JobRequest req;
      if (env.Type != wire::kTypeRecoveryExecute || !json::Unmarshal(env.Payload.text, req).ok()) {
        continue;
      }
      auto data = base::Base64Decode(req.DataBase64);
      wire::JobResult r;
      r.JobID = req.JobID;
      r.State = wire::kStateSucceeded;
      r.Stdout = req.Profile;
      r.Result = json::RawJson(
          json::Dump(Json{{"arguments_json", req.ArgumentsJSON},
                          {"confirmed", req.ConfirmationGranted},
                          {"data_sha256", base::Sha256Hex(data.ok() ? *data : std::string())},
                          {"sha256", req.SHA256},
                          {"signature_base64", req.SignatureBase64}}));
      auto reply = wire::NewEnvelope(wire::kTypeRecoveryResult, env.CorrelationID,
                                     json::RawJson(json::Marshal(r)));
      reply.Flags = {"quarantined-endpoint-untrusted"};
      (void)(*conn)->WriteText(json::Marshal(reply));
    }
  });

  // An agent update bundle, signed by the command with the agent's update key: Ed25519
  // signatures are deterministic, so they equal those of "bundle --kind agent".
  const std::string exe = fs::Join(root_, "zelkaro-agent");
  ASSERT_TRUE(fs::WriteFile(exe, "new agent", fs::kPrivate).ok());
  const std::string bundle = fs::Join(root_, "update.zip");
  ASSERT_EQ(Run({"bundle", dir_, "--kind", "agent", "--out", bundle, exe}).code, 0);
  auto sig = json::Parse(*fs::ReadFile(bundle + ".sig.json"));
  ASSERT_TRUE(sig.ok());
  auto update = Run(
      {"recovery", dir_, "a_cli", "--profile", "recovery.update", "--confirm", "--bundle", bundle});
  ASSERT_EQ(update.code, 0) << update.err;
  auto reply = json::Parse(update.out);
  ASSERT_TRUE(reply.ok()) << update.out;
  EXPECT_NE(update.out.find("\n  \"job_id\""), std::string::npos) << "not indented by two spaces";
  EXPECT_EQ((*reply)["flags"], Json::array({"quarantined-endpoint-untrusted"}));
  EXPECT_EQ((*reply)["result"]["state"], "succeeded");
  EXPECT_EQ((*reply)["result"]["job_id"], (*reply)["job_id"]);
  const Json& sent = (*reply)["result"]["result"];
  EXPECT_EQ(sent["confirmed"], true);
  EXPECT_EQ(sent["data_sha256"], (*sig)["sha256"]);
  EXPECT_EQ(sent["sha256"], (*sig)["sha256"]);
  EXPECT_EQ(sent["signature_base64"], (*sig)["signature_base64"]);

  // A signature file is sent as it is.
  const std::string forged = fs::Join(root_, "forged.sig.json");
  const std::string zeros(64, '0');
  ASSERT_TRUE(fs::WriteFile(forged, R"({"sha256":")" + zeros + R"(","signature_base64":"AAAA"})",
                            fs::kPrivate)
                  .ok());
  auto tampered = Run({"recovery", dir_, "a_cli", "--profile", "recovery.update", "--bundle",
                       bundle, "--signature-file", forged});
  ASSERT_EQ(tampered.code, 0) << tampered.err;
  EXPECT_EQ((*json::Parse(tampered.out))["result"]["result"]["sha256"], zeros);

  auto wake = Run({"release-official", dir_, "a_cli"});
  EXPECT_EQ(wake.code, 0) << wake.err;
  static const std::regex kSent(
      "release\\.official sent agent_id=a_cli correlation_id=c_[0-9a-f]{32}\n");
  EXPECT_TRUE(std::regex_match(wake.out, kSent)) << wake.out;

  // Answered after the wake-up, which the watchdog has therefore read.
  auto logs = Run({"recovery", dir_, "a_cli", "--profile", "recovery.logs", "--args",
                   R"({"name":"agent.log"})"});
  ASSERT_EQ(logs.code, 0) << logs.err;
  auto logs_reply = json::Parse(logs.out);
  ASSERT_TRUE(logs_reply.ok()) << logs.out;
  EXPECT_EQ((*logs_reply)["result"]["stdout"], "recovery.logs");
  EXPECT_EQ((*logs_reply)["result"]["result"]["arguments_json"], R"({"name":"agent.log"})");
  EXPECT_EQ((*logs_reply)["result"]["result"]["confirmed"], false);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(types, (std::vector<std::string>{"recovery.execute", "recovery.execute",
                                               "release.official", "recovery.execute"}));
  }
  EXPECT_EQ((*json::Parse(Run({"agents", dir_}).out))[0]["watchdog_connected"], true);

  // No watchdog: the broker's refusal and exit status 1.
  auto absent = Run({"recovery", dir_, "a_absent", "--profile", "recovery.status"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("the watchdog of agent a_absent is not connected"), std::string::npos)
      << absent.err;
  EXPECT_EQ(Run({"release-official", dir_, "a_absent"}).code, 1);

  (*conn)->Close();
  responder.join();
}

TEST_F(Program, CommandLineErrorsExitWithStatusTwo) {
  ASSERT_EQ(Run({"init", dir_}).code, 0);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus", dir_},
      {"serve"},
      {"serve", dir_, "--admin-listen", "0.0.0.0:0"},
      {"serve", dir_, "--cert-lifetime", "soon"},
      {"serve", dir_, "--no-such-flag"},
      {"serve", dir_, "--recovery-heartbeat", "0s"},
      {"pending", dir_, "extra"},
      {"approve", dir_},
      {"job", dir_, "a_x"},
      {"job", dir_, "a_x", "--profile", "shell", "--args", "{not json"},
      {"job", dir_, "a/x", "--profile", "shell"},
      {"raw", dir_, "a_x"},
      {"recovery", dir_, "a_x"},
      {"recovery", dir_, "a_x", "--profile", "recovery.logs", "--args", "{not json"},
      {"recovery", dir_, "a_x", "--profile", "recovery.status", "--bundle", "update.zip"},
      {"recovery", dir_, "a_x", "--profile", "recovery.update", "--signature-file", "s.json"},
      {"release-official", dir_},
      {"schedule", dir_, "a_x"},
      {"schedule", dir_, "a_x", "--file", "specs.json", "--revision", "0"},
      {"scheduled-results", dir_, "a/x"},
      {"scheduled-results-mode", dir_, "sometimes"},
  };
  for (const auto& args : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 2) << base::Join(args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage: zelkaro-devbroker"), std::string::npos) << base::Join(args, " ");
  }
  EXPECT_EQ(Run({"help"}).code, 0);
}

}  // namespace
}  // namespace zelkaro::devbroker
