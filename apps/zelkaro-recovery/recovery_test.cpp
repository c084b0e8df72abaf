#include "recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/json.h"
#include "net/server.h"
#include "net/testing.h"
#include "platform/fs.h"
#include "platform/testing/fake_service.h"
#include "protectedsecret/protectedsecret.h"
#include "updater/testing.h"

namespace zelkaro::recovery {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace json = base::json;
using platform::ServiceStatus;

#ifdef _WIN32
constexpr const char* kAgentExe = "zelkaro-agent.exe";
#else
constexpr const char* kAgentExe = "zelkaro-agent";
#endif

wire::JobRequest Request(std::string profile, std::string args = "", bool confirmed = false) {
  wire::JobRequest r;
  r.JobID = "j_0123456789abcdef";
  r.Profile = std::move(profile);
  r.ArgumentsJSON = std::move(args);
  r.ConfirmationGranted = confirmed;
  return r;
}

class RecoveryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-recovery-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    services_.Add("zelkaroAgent", ServiceStatus{platform::kServiceRunning, 77, 0});
    env_.root = root_;
    env_.services = &control_;
    env_.restart = [this] {
      ++restarts_;
      return restart_result_;
    };
    env_.getenv = [this](const std::string& name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  wire::JobResult Execute(const wire::JobRequest& r) {
    return executeRecovery(base::Context::Background(), env_, r);
  }
  void Put(const std::string& name, std::string_view data) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(root_, name), data, fs::kPrivate).ok());
  }

  std::string root_;
  platform::testing::FakeServices services_;
  updater::ServiceControl control_{services_.Factory(), [](std::chrono::milliseconds) {}};
  RecoveryEnv env_;
  std::map<std::string, std::string> vars_;
  int restarts_ = 0;
  base::Status restart_result_ = base::Ok();
};

TEST_F(RecoveryCommandTest, LogTailsAreTheLastBytesOfTheListedLogsInTheInstallationRoot) {
  std::string big(1 << 20, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Put("agent.log", big);
  Put("watchdog-service.log", "short\n");
  Put("jobs.db", "ledger");
  struct Case {
    std::string profile, args, state, code, out;
  } cases[] = {
      {"recovery.logs", R"({"name":"agent.log","lines":5})", "succeeded", "",
       big.substr(big.size() - kLogTail)},
      {"watchdog.logs", R"({"name":"agent.log"})", "succeeded", "",
       big.substr(big.size() - kLogTail)},
      {"recovery.logs", R"({"name":"watchdog-service.log"})", "succeeded", "", "short\n"},
      {"recovery.logs", R"({"name":"watchdog.log"})", "failed", "log_read_failed", ""},
      {"recovery.logs", R"({"name":"jobs.db"})", "failed", "log_denied", ""},
      {"recovery.logs", R"({"name":"../agent.json"})", "failed", "log_denied", ""},
      {"watchdog.logs", R"({"name":7})", "failed", "log_denied", ""},
      {"recovery.logs", "", "failed", "log_denied", ""},
  };
  for (const auto& c : cases) {
    auto r = Execute(Request(c.profile, c.args));
    EXPECT_EQ(r.State, c.state) << c.args;
    EXPECT_EQ(r.ErrorCode, c.code) << c.args;
    EXPECT_EQ(r.Stdout, c.out) << c.args;
    EXPECT_FALSE(r.Truncated);
    if (c.code == "log_denied") {
      EXPECT_EQ(r.ErrorMessage, "log name denied");
    }
    EXPECT_EQ(r.ExitCode, c.state == "failed" ? -1 : 0);
  }
}

TEST_F(RecoveryCommandTest, CronLaunchModeReadsTheRuntimeLogsFolder) {
  auto getenv = [](const std::string& name) {
    return name == "ZELKARO_LAUNCH_MODE" ? std::string("truenas-cron") : std::string();
  };
  const std::string bin = fs::Join(root_, "bin");
  auto path = recoveryLogPath(bin, "agent.log", getenv);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, fs::Join(fs::Join(root_, "logs"), "agent.log"));
  auto refused = recoveryLogPath(root_, "agent.log", getenv);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "TrueNAS recovery executable root is not the runtime bin directory");
  auto plain = recoveryLogPath(bin, "agent.log", [](const std::string&) { return ""; });
  EXPECT_EQ(plain.value(), fs::Join(bin, "agent.log"));
}

TEST_F(RecoveryCommandTest, StatusHashesTheInstalledFilesAndQueriesTheAgentService) {
  Put(kAgentExe, "agent program");
  Put("agent.json", "{}");
  auto r = Execute(Request("recovery.status"));
  ASSERT_EQ(r.State, "succeeded");
  auto got = json::Parse(r.Result.text);
  ASSERT_TRUE(got.ok());
  const json::Json& v = *got;
  EXPECT_EQ(v["recovery_version"], "0.9.0");
  EXPECT_EQ(v["watchdog_version"], "0.9.0");
  ASSERT_EQ(v["files"].size(), 2u);  // no update key installed: left out
  EXPECT_EQ(v["files"][kAgentExe], base::Sha256Hex("agent program"));
  EXPECT_EQ(v["files"]["agent.json"], base::Sha256Hex("{}"));
  std::string service = v["service"];
  EXPECT_NE(service.find("RUNNING"), std::string::npos) << service;
  // Keys in sorted order.
  EXPECT_LT(r.Result.text.find("\"files\""), r.Result.text.find("\"recovery_version\""));
  EXPECT_LT(r.Result.text.find("\"service\""), r.Result.text.find("\"watchdog_version\""));

  EXPECT_EQ(serviceQuery(control_, "zelkaroMissing").rfind("unknown: ", 0), 0u);
}

TEST_F(RecoveryCommandTest, ServiceControlChecksItsInputThenConfirmationThenActs) {
  struct Case {
    std::string args;
    bool confirmed;
    std::string state, code, message;
  } cases[] = {
      {R"({"action":"Restart"})", false, "failed", "recovery_input_invalid",
       "action must be start, stop, or restart"},
      {R"({"action":"reload"})", true, "failed", "recovery_input_invalid",
       "action must be start, stop, or restart"},
      {"not json", true, "failed", "recovery_input_invalid",
       "action must be start, stop, or restart"},
      {R"({"action":"stop"})", false, "failed", "confirmation_required",
       "broker confirmation required"},
  };
  for (const auto& c : cases) {
    auto r = Execute(Request("recovery.service", c.args, c.confirmed));
    EXPECT_EQ(r.State, c.state) << c.args;
    EXPECT_EQ(r.ErrorCode, c.code) << c.args;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.args;
  }
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 0);

  auto stopped = Execute(Request("recovery.service", R"({"action":"stop"})", true));
  EXPECT_EQ(stopped.State, "succeeded") << stopped.ErrorMessage;
  EXPECT_EQ(stopped.Result.text, R"({"service":"zelkaroAgent"})");
  EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceStopped);
  // Stopping a stopped service succeeds without a control.
  EXPECT_EQ(Execute(Request("recovery.service", R"({"action":"stop"})", true)).State, "succeeded");
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 1);
  auto restarted = Execute(Request("recovery.service", R"({"action":"restart"})", true));
  EXPECT_EQ(restarted.State, "succeeded") << restarted.ErrorMessage;
  EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceRunning);
  EXPECT_EQ(services_.Count("start zelkaroAgent"), 1);
}

TEST_F(RecoveryCommandTest, ServiceControlFailures) {
  // A stop that never completes.
  services_.Edit("zelkaroAgent", [](auto& s) {
    s.after_stop = std::vector<ServiceStatus>{{platform::kServiceStopPending, 77, 0}};
  });
  auto stuck = Execute(Request("recovery.service", R"({"action":"restart"})", true));
  EXPECT_EQ(stuck.ErrorCode, "service_control_failed");
  EXPECT_EQ(stuck.ErrorMessage.rfind("service zelkaroAgent did not stop within 45 seconds: ", 0),
            0u)
      << stuck.ErrorMessage;
  EXPECT_NE(stuck.ErrorMessage.find("STOP_PENDING"), std::string::npos);
  EXPECT_EQ(services_.Count("start zelkaroAgent"), 0);

  // A service that does not exist.
  services_.Add("zelkaroAgent", ServiceStatus{platform::kServiceStopped, 0, 0});
  services_.Edit("zelkaroAgent", [](auto& s) { s.open_error = base::Error("access denied"); });
  auto refused = Execute(Request("recovery.service", R"({"action":"start"})", true));
  EXPECT_EQ(refused.ErrorCode, "service_control_failed");
  EXPECT_EQ(refused.ErrorMessage, "sc start: access denied");

  // The cron launch mode without a valid PID binding: no transaction, nothing controlled.
  vars_["ZELKARO_LAUNCH_MODE"] = "truenas-cron";
  vars_["ZELKARO_AGENT_PID_FILE"] = "relative/pid";
  auto busy = Execute(Request("recovery.service", R"({"action":"start"})", true));
  EXPECT_EQ(busy.ErrorCode, "service_control_busy");
  EXPECT_EQ(busy.ErrorMessage, "invalid lifecycle PID binding");
}

class RecoveryUpdateTest : public RecoveryCommandTest {
 protected:
  void SetUp() override {
    RecoveryCommandTest::SetUp();
    Put(kAgentExe, "old agent");
    signer_.WriteKey(fs::Join(root_, "update-public-key.pem"));
  }
  wire::JobRequest UpdateRequest(const updater::testing::SignedPayload& p, bool confirmed = true) {
    auto r = Request("recovery.update", "", confirmed);
    r.DataBase64 = p.data_base64;
    r.SHA256 = p.sha256;
    r.SignatureBase64 = p.signature_base64;
    return r;
  }
  std::string Agent() const {
    auto r = fs::ReadFile(fs::Join(root_, kAgentExe));
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  updater::testing::Signer signer_;
};

TEST_F(RecoveryUpdateTest, ReplacesTheAgentBetweenAStopAndAStart) {
  auto r = Execute(UpdateRequest(signer_.Bundle({{kAgentExe, "new agent"}})));
  ASSERT_EQ(r.State, "succeeded") << r.ErrorCode << ": " << r.ErrorMessage;
  EXPECT_EQ(r.Result.text, R"({"updated":true})");
  EXPECT_EQ(Agent(), "new agent");
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 1);
  EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceRunning);
}

TEST_F(RecoveryUpdateTest, FailuresKeepTheAgentOrStartItAgain) {
  updater::testing::Signer stranger;
  auto good = signer_.Bundle({{kAgentExe, "new agent"}});
  // Without confirmation nothing is tried, not even the transaction (the cron mode below would
  // refuse it).
  vars_["ZELKARO_LAUNCH_MODE"] = "truenas-cron";
  auto unconfirmed = Execute(UpdateRequest(good, false));
  EXPECT_EQ(unconfirmed.ErrorCode, "confirmation_required");
  EXPECT_EQ(Execute(UpdateRequest(good)).ErrorCode, "update_busy");
  vars_.clear();

  auto forged = Execute(UpdateRequest(stranger.Bundle({{kAgentExe, "evil"}})));
  EXPECT_EQ(forged.ErrorCode, "signed_update_rejected");
  EXPECT_EQ(Agent(), "old agent");
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 0);

  services_.Edit("zelkaroAgent", [](auto& s) { s.stop_error = base::Error("stop refused"); });
  auto unstoppable = Execute(UpdateRequest(good));
  EXPECT_EQ(unstoppable.ErrorCode, "service_stop_failed");
  EXPECT_EQ(unstoppable.ErrorMessage, "sc stop: stop refused");
  EXPECT_EQ(Agent(), "old agent");

  // A start that fails is reported, and tried once more on the way out.
  services_.Edit("zelkaroAgent", [](auto& s) {
    s.stop_error.reset();
    s.start_error = base::Error("start refused");
  });
  auto unstartable = Execute(UpdateRequest(good));
  EXPECT_EQ(unstartable.ErrorCode, "service_start_failed");
  EXPECT_EQ(Agent(), "new agent");
  EXPECT_EQ(services_.Count("start zelkaroAgent"), 2);
}

TEST_F(RecoveryCommandTest, RebootNeedsConfirmation) {
  auto unconfirmed = Execute(Request("recovery.reboot"));
  EXPECT_EQ(unconfirmed.State, "failed");
  EXPECT_EQ(unconfirmed.ExitCode, -1);
  EXPECT_EQ(unconfirmed.ErrorCode, "confirmation_required");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(Execute(Request("recovery.reboot", "", true)).State, "succeeded");
  EXPECT_EQ(restarts_, 1);
  restart_result_ = base::Error("not permitted");
  auto refused = Execute(Request("recovery.reboot", "", true));
  EXPECT_EQ(refused.ErrorCode, "reboot_failed");
  EXPECT_EQ(refused.ErrorMessage, "not permitted");
}

TEST_F(RecoveryCommandTest, BreakGlassRunsOnlyTheExactConfirmedProfileWithAScript) {
  struct Case {
    std::string profile;
    bool confirmed;
    std::string script;
  } denied[] = {
      {"recovery.shell", true, "echo hi"},
      {"recovery.powershell", false, "echo hi"},
      {"recovery.powershell", true, " \n\t "},
  };
  for (const auto& c : denied) {
    auto r = Request(c.profile, "", c.confirmed);
    r.Script = c.script;
    auto got = Execute(r);
    EXPECT_EQ(got.State, "denied") << c.profile;
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_EQ(got.ErrorCode, "confirmation_required");
    EXPECT_EQ(got.ErrorMessage, "exact PowerShell broker confirmation required");
  }
  auto unknown = Execute(Request("script.run", "", true));
  EXPECT_EQ(unknown.State, "denied");
  EXPECT_EQ(unknown.ErrorCode, "recovery_profile_denied");
  EXPECT_EQ(unknown.ErrorMessage, "profile not available in recovery service");
#ifndef _WIN32
  auto r = Request("recovery.powershell", "", true);
  r.Script = "echo \"from $0\"; echo oops >&2; exit 3\n";
  auto ran = Execute(r);
  EXPECT_EQ(ran.State, "failed");
  EXPECT_EQ(ran.ExitCode, 3);
  EXPECT_EQ(ran.Stdout, "from /bin/sh\n");
  EXPECT_EQ(ran.Stderr, "oops\n");
#endif
}

TEST(HeartbeatTest, BelowOneSecondMeansThirty) {
  struct Case {
    int64_t heartbeat;
    std::chrono::seconds want;
  } cases[] = {{0, 30s}, {-5, 30s}, {1, 1s}, {45, 45s}};
  for (const auto& c : cases) EXPECT_EQ(heartbeatInterval(c.heartbeat), c.want) << c.heartbeat;
}

// A broker's recovery endpoint over loopback TLS, played by the test.
class RecoverySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-recovery-session-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    auto ca = net::testing::TestCa::Create();
    ASSERT_TRUE(ca.ok());
    auto server_cert = ca->IssueServer();
    auto client = ca->IssueClient("recovery-a_agent1");
    ASSERT_TRUE(server_cert.ok() && client.ok());
    params_.cert_file = fs::Join(dir_, "recovery-cert.pem");
    params_.key_file = fs::Join(dir_, "watchdog-key");
    params_.ca_file = fs::Join(dir_, "root-ca.pem");
    ASSERT_TRUE(fs::WriteFile(params_.cert_file, client->cert_pem, fs::kPrivate).ok());
    ASSERT_TRUE(protectedsecret::Write(params_.key_file, client->key_pem).ok());
    ASSERT_TRUE(fs::WriteFile(params_.ca_file, ca->ca_pem(), fs::kPrivate).ok());
    config_.AgentID = "a_agent1";
    config_.MachineName = "host-1";
    params_.config = &config_;
    params_.tls_server_name = "localhost";
    params_.env.root = dir_;
    params_.env.services = &control_;

    net::ServerOptions opts;
    opts.certificate_chain_pem = server_cert->cert_pem;
    opts.private_key_pem = server_cert->key_pem;
    opts.client_ca_pem = ca->ca_pem();
    opts.client_cert_mode = net::ClientCertMode::kRequire;
    opts.ws_routes["/v1/recovery"].serve = [this](std::unique_ptr<net::WsConnection> conn,
                                                  const net::ServerRequest&) { broker_(*conn); };
    auto server = net::Server::Start(std::move(opts));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    params_.url = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/recovery";
  }
  void TearDown() override {
    server_.reset();
    (void)fs::RemoveAll(dir_);
  }

  static std::string AcceptText(const std::string& mode, int heartbeat) {
    wire::Accept a;
    a.Type = wire::kTypeAccept;
    a.MessageID = "m_0123456789abcdef";
    a.SelectedMessageVersion = 1;
    a.OperatingMode = mode;
    a.ServerTime = base::Time::Now();
    a.HeartbeatSeconds = heartbeat;
    return json::Marshal(a);
  }
  static std::string Command(const wire::JobRequest& r, const std::string& correlation) {
    return json::Marshal(wire::NewEnvelope(wire::kTypeRecoveryExecute, correlation,
                                           json::RawJson(json::Marshal(r))));
  }

  std::string dir_;
  agentconfig::Config config_;
  platform::testing::FakeServices services_;
  updater::ServiceControl control_{services_.Factory(), [](std::chrono::milliseconds) {}};
  SessionParams params_;
  std::function<void(net::WsConnection&)> broker_;
  std::unique_ptr<net::Server> server_;
};

TEST_F(RecoverySessionTest, AnAcceptForAnotherModeEndsTheSession) {
  for (std::string first : {AcceptText("normal", 30), std::string("not json")}) {
    broker_ = [&](net::WsConnection& conn) {
      (void)conn.Read();
      (void)conn.WriteText(first);
      (void)conn.Read();
    };
    auto st = run(params_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "recovery session rejected");
  }
}

TEST_F(RecoverySessionTest, HelloThenOneAnswerPerCommandUntilTheBrokerCloses) {
  wire::Hello hello;
  std::vector<wire::Envelope> replies;
  broker_ = [&](net::WsConnection& conn) {
    auto h = conn.Read();
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(json::Unmarshal(h->data, hello).ok());
    ASSERT_TRUE(conn.WriteText(AcceptText("recovery", 0)).ok());
    // Ignored: a malformed envelope, an unknown type and a payload that is no job request.
    ASSERT_TRUE(conn.WriteText("{\"protocol\":\"zelkaro\"}").ok());
    ASSERT_TRUE(conn.WriteText(json::Marshal(wire::NewEnvelope("agent.hello", "c_0123456789abcdef",
                                                               json::RawJson("{}"))))
                    .ok());
    ASSERT_TRUE(
        conn.WriteText(json::Marshal(wire::NewEnvelope(wire::kTypeRecoveryExecute,
                                                       "c_0123456789abcdef", json::RawJson("[1]"))))
            .ok());
    auto status = Request("recovery.status");
    status.JobID = "j_status000000001";
    auto denied = Request("file.download");
    denied.JobID = "j_denied000000002";
    ASSERT_TRUE(conn.WriteText(Command(status, "c_first0000000001")).ok());
    ASSERT_TRUE(conn.WriteText(Command(denied, "c_second000000002")).ok());
    for (int i = 0; i < 2; ++i) {
      auto m = conn.Read();
      ASSERT_TRUE(m.ok()) << m.error().Text();
      wire::Envelope e;
      ASSERT_TRUE(json::Unmarshal(m->data, e).ok());
      replies.push_back(e);
    }
  };
  auto st = run(params_);
  ASSERT_FALSE(st.ok());  // the broker closed

  EXPECT_EQ(hello.Type, "bootstrap.hello");
  EXPECT_TRUE(hello.Validate().ok());
  EXPECT_EQ(hello.Agent.ID, "a_agent1");
  EXPECT_EQ(hello.Agent.MachineName, "host-1");
  EXPECT_EQ(hello.Agent.Version, "0.9.0");
  EXPECT_EQ(hello.Agent.Build, "watchdog");
  EXPECT_EQ(hello.Agent.InstallMode, "service");
  EXPECT_EQ(hello.Capabilities, wire::WatchdogCapabilities());
  EXPECT_EQ(hello.ConnectionNonce.rfind("n_", 0), 0u);

  ASSERT_EQ(replies.size(), 2u);
  struct Want {
    std::string correlation, job, state;
  } want[] = {{"c_first0000000001", "j_status000000001", "succeeded"},
              {"c_second000000002", "j_denied000000002", "denied"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].Type, "recovery.result");
    EXPECT_EQ(replies[i].CorrelationID, want[i].correlation);
    EXPECT_EQ(replies[i].Flags, std::vector<std::string>{"quarantined-endpoint-untrusted"});
    EXPECT_TRUE(replies[i].Validate().ok());
    wire::JobResult r;
    ASSERT_TRUE(json::Unmarshal(replies[i].Payload.text, r).ok());
    EXPECT_EQ(r.JobID, want[i].job);
    EXPECT_EQ(r.State, want[i].state);
  }
}

TEST_F(RecoverySessionTest, ReleaseAnnouncementsWakeTheUpdateTriggerAndStopEndsTheSession) {
  std::atomic<int> releases{0};
  params_.on_release = [&] { ++releases; };
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  params_.stop = stop;
  broker_ = [&](net::WsConnection& conn) {
    (void)conn.Read();
    (void)conn.WriteText(AcceptText("recovery", 1));
    for (int i = 0; i < 2; ++i) {
      (void)conn.WriteText(json::Marshal(
          wire::NewEnvelope(wire::kTypeReleaseOfficial, "c_release00000000", json::RawJson("{}"))));
    }
    (void)conn.Read();  // until the watchdog goes
  };
  std::thread stopper([&, cancel = cancel] {
    while (releases < 2) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto st = run(params_);
  stopper.join();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace zelkaro::recovery
