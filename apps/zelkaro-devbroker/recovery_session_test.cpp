// The watchdog's recovery connection to the development broker and the admin calls that drive
// it, in-process over loopback TLS: a test watchdog with a recovery certificate from
// /v1/recovery/enroll answers the recovery commands sent through the admin API.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "broker.h"
#include "material.h"
#include "platform/fs.h"
#include "test_agent.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::ErrorKind;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

constexpr const char* kQuarantined = "quarantined-endpoint-untrusted";

class RecoverySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("devbroker-watchdog-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    std::ostringstream out;
    ASSERT_TRUE(Init(dir_, out).ok());
    ca_pem_ = *fs::ReadFile(fs::Join(dir_, kRootCaFile));
    token_ = *ReadAdminToken(dir_);
    BrokerOptions o;
    o.dir = dir_;
    o.listen_port = 0;
    o.auto_approve = true;
    o.hello_timeout = 5s;
    o.recovery_heartbeat = 7s;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
    agent_ = TestAgent::Create("a_watched");
    auto enrolled = agent_.Enroll(broker_->ListenAddress(), ca_pem_);
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().Text();
    auto recovery = agent_.EnrollRecovery(broker_->ListenAddress(), ca_pem_);
    ASSERT_TRUE(recovery.ok()) << recovery.error().Text();
  }

  void TearDown() override {
    if (broker_) broker_->Stop();
    broker_.reset();
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      EXPECT_EQ(line.find(token_), std::string::npos) << "a log line holds the admin token";
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
    (void)fs::RemoveAll(dir_);
  }

  bool LoggedNow(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits up to 5 s for the line: the broker may log an event just after the peer has seen it.
  bool Logged(const std::string& part) {
    for (int i = 0; i < 250; ++i) {
      if (LoggedNow(part)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The status and the decoded body of one admin call.
  std::pair<int, Json> Admin(const std::string& method, const std::string& path,
                             const Json& body = nullptr) {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->AdminAddress() + path;
    req.headers = {{"Authorization", "Bearer " + token_}};
    if (!body.is_null()) req.body = json::Dump(body);
    net::TlsClientConfig tls;
    tls.ca_pem = ca_pem_;
    tls.server_name = "localhost";
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return {0, Json()};
    auto parsed = json::Parse(res->body);
    EXPECT_TRUE(parsed.ok()) << res->body;
    return {res->status, parsed.ok() ? *parsed : Json()};
  }
  std::pair<int, Json> Post(const std::string& path, const Json& body) {
    return Admin("POST", path, body);
  }
  Json Command(const std::string& profile, int wait_seconds) const {
    return Json{{"agent_id", agent_.id}, {"profile", profile}, {"wait_seconds", wait_seconds}};
  }

  // The agents listing entry of the test agent, or null.
  Json Listed() {
    auto [status, list] = Admin("GET", "/admin/agents");
    EXPECT_EQ(status, 200);
    for (const auto& a : list) {
      if (a.value("agent_id", "") == agent_.id) return a;
    }
    return nullptr;
  }
  // Waits until the listing shows the watchdog as connected or not.
  bool ListedAs(bool connected) {
    for (int i = 0; i < 500; ++i) {
      if (Listed().value("watchdog_connected", !connected) == connected) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<net::WsConnection> Watchdog(wire::Accept* accept = nullptr,
                                              const wire::Hello* hello = nullptr) {
    auto conn = agent_.ConnectRecovery(broker_->ListenAddress(), ca_pem_, accept, hello);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  static wire::Envelope ReadEnvelope(net::WsConnection& conn) {
    conn.SetReadDeadline(net::WsConnection::Clock::now() + 10s);
    auto msg = conn.Read();
    conn.SetReadDeadline(net::WsConnection::Clock::time_point::max());
    wire::Envelope env;
    EXPECT_TRUE(msg.ok()) << msg.error().Text();
    if (msg.ok()) {
      EXPECT_TRUE(json::Unmarshal(msg->data, env).ok()) << msg->data;
    }
    return env;
  }

  // Sends a reply envelope as the watchdog does.
  static void Answer(net::WsConnection& conn, const std::string& corr, const wire::JobResult& r,
                     const char* type = wire::kTypeRecoveryResult) {
    auto env = wire::NewEnvelope(type, corr, json::RawJson(json::Marshal(r)));
    env.Flags = {kQuarantined};
    ASSERT_TRUE(conn.WriteText(json::Marshal(env)).ok());
  }
  static wire::JobResult Succeeded(const std::string& job_id, const std::string& out) {
    wire::JobResult r;
    r.JobID = job_id;
    r.State = wire::kStateSucceeded;
    r.Stdout = out;
    return r;
  }

  std::string dir_, ca_pem_, token_;
  std::unique_ptr<Broker> broker_;
  TestAgent agent_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(RecoverySessionTest, CommandsReachTheWatchdogAndItsResultAnswersTheAdminCall) {
  const wire::Hello hello = agent_.WatchdogHello();
  wire::Accept accept;
  auto conn = Watchdog(&accept, &hello);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(accept.Type, "bootstrap.accept");
  EXPECT_TRUE(base::StartsWith(accept.MessageID, "m_")) << accept.MessageID;
  EXPECT_EQ(accept.CorrelationID, hello.MessageID);
  EXPECT_EQ(accept.SelectedMessageVersion, 1);
  EXPECT_EQ(accept.OperatingMode, "recovery");
  EXPECT_EQ(accept.HeartbeatSeconds, 7);
  EXPECT_FALSE(accept.ServerTime.IsZero());
  EXPECT_TRUE(Logged("watchdog accepted agent_id=\"a_watched\""));
  ASSERT_TRUE(ListedAs(true));  // registered before that line is logged
  Json listed = Listed();
  EXPECT_EQ(listed["watchdog_connected"], true);
  EXPECT_EQ(listed["connected"], false);  // the agent itself is not
  EXPECT_EQ(listed["watchdog"]["hello"]["agent"]["build"], "watchdog");
  EXPECT_EQ(listed["watchdog"]["hello"]["connection_nonce"], hello.ConnectionNonce);

  Json command{{"agent_id", agent_.id},
               {"profile", "recovery.update"},
               {"arguments_json", R"({"action":"restart"})"},
               {"confirmation_granted", true},
               {"script", "Get-Service"},
               {"timeout_seconds", 45},
               {"output_limit_bytes", 4096},
               {"data_base64", "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="},
               {"sha256", std::string(64, 'a')},
               {"signature_base64", "c2lnbmF0dXJl"},
               {"wait_seconds", 20}};
  auto posted = std::async(std::launch::async, [&] { return Post("/admin/recovery", command); });
  wire::Envelope env = ReadEnvelope(*conn);
  EXPECT_EQ(env.Type, "recovery.execute");
  EXPECT_TRUE(env.Validate().ok());
  EXPECT_TRUE(base::StartsWith(env.CorrelationID, "c_")) << env.CorrelationID;
  wire::JobRequest req;
  ASSERT_TRUE(json::Unmarshal(env.Payload.text, req).ok()) << env.Payload.text;
  EXPECT_TRUE(base::StartsWith(req.JobID, "job_")) << req.JobID;
  EXPECT_EQ(req.Profile, "recovery.update");
  EXPECT_EQ(req.ArgumentsJSON, R"({"action":"restart"})");
  EXPECT_TRUE(req.ConfirmationGranted);
  EXPECT_EQ(req.Script, "Get-Service");
  EXPECT_EQ(req.TimeoutSeconds, 45);
  EXPECT_EQ(req.OutputLimitBytes, 4096);
  EXPECT_EQ(req.DataBase64, command["data_base64"]);
  EXPECT_EQ(req.SHA256, command["sha256"]);
  EXPECT_EQ(req.SignatureBase64, command["signature_base64"]);

  // Only a recovery.result with the command's correlation id answers it.
  Answer(*conn, "c_00000000000000000000000000000000", Succeeded(req.JobID, "stray"));
  Answer(*conn, env.CorrelationID, Succeeded(req.JobID, "wrong type"), wire::kTypeJobResult);
  ASSERT_TRUE(conn->WriteText("not an envelope").ok());
  wire::JobResult done = Succeeded(req.JobID, "updated");
  done.Result = json::RawJson(R"({"updated":true})");
  Answer(*conn, env.CorrelationID, done);
  auto [status, reply] = posted.get();
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["agent_id"], agent_.id);
  EXPECT_EQ(reply["job_id"], req.JobID);
  EXPECT_EQ(reply["correlation_id"], env.CorrelationID);
  EXPECT_EQ(reply["flags"], Json::array({kQuarantined}));
  EXPECT_EQ(reply["result"]["job_id"], req.JobID);
  EXPECT_EQ(reply["result"]["state"], "succeeded");
  EXPECT_EQ(reply["result"]["stdout"], "updated");
  EXPECT_EQ(reply["result"]["result"], (Json{{"updated", true}}));
  EXPECT_TRUE(Logged("(no command waits for it)"));
  EXPECT_TRUE(Logged("ignored watchdog envelope agent_id=\"a_watched\" type=\"job.result\""));

  // The wake-up of the official update loop.
  auto [woken, released] = Post("/admin/recovery/release-official", Json{{"agent_id", agent_.id}});
  ASSERT_EQ(woken, 200) << released.dump();
  wire::Envelope wake = ReadEnvelope(*conn);
  EXPECT_EQ(wake.Type, "release.official");
  EXPECT_TRUE(wake.Validate().ok());
  EXPECT_EQ(wake.CorrelationID, released["correlation_id"]);

  // The listing follows the connection.
  conn.reset();
  EXPECT_TRUE(ListedAs(false));
  EXPECT_TRUE(Listed()["watchdog"].is_null());
  EXPECT_TRUE(Logged("watchdog disconnected agent_id=\"a_watched\""));
}

TEST_F(RecoverySessionTest, RefusesConnectionsWithoutTheWatchdogsCertificateOrHello) {
  struct DialCase {
    const char* name;
    TestAgent::Identity identity;
    const char* logged;
  } dials[] = {
      {"no certificate", TestAgent::Identity::kNone, ": no client certificate"},
      {"the agent's certificate", TestAgent::Identity::kAgent, ": an agent certificate"},
  };
  for (const auto& c : dials) {
    SCOPED_TRACE(c.name);
    auto conn = agent_.DialRecovery(broker_->ListenAddress(), ca_pem_, c.identity);
    ASSERT_FALSE(conn.ok());
    ASSERT_TRUE(conn.error().Is(ErrorKind::kHttpStatus)) << conn.error().Text();
    EXPECT_EQ(conn.error().Find(ErrorKind::kHttpStatus)->Field("status"), "403");
    EXPECT_TRUE(Logged(std::string("refused watchdog connection remote=")));
    EXPECT_TRUE(Logged(c.logged));
  }

  wire::Hello other = agent_.WatchdogHello("a_other");
  wire::Hello no_nonce = agent_.WatchdogHello();
  no_nonce.ConnectionNonce.clear();
  struct HelloCase {
    const char* name;
    std::string text;
    std::string logged;
  } hellos[] = {
      {"another agent's id", json::Marshal(other), R"(hello names agent "a_other")"},
      {"the agent's build", json::Marshal(agent_.Hello()), R"(hello names build "unavailable")"},
      {"no connection nonce", json::Marshal(no_nonce), "invalid connection_nonce"},
      {"an envelope",
       json::Marshal(wire::NewEnvelope(wire::kTypeRecoveryResult,
                                       "c_00000000000000000000000000000000", json::RawJson("{}"))),
       "invalid hello type"},
      {"not JSON", "hello", "watchdog hello refused"},
  };
  for (const auto& c : hellos) {
    SCOPED_TRACE(c.name);
    auto conn = agent_.DialRecovery(broker_->ListenAddress(), ca_pem_);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_TRUE((*conn)->WriteText(c.text).ok());
    (*conn)->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
    auto msg = (*conn)->Read();
    ASSERT_FALSE(msg.ok()) << msg->data;
    EXPECT_FALSE(msg.error().Is(ErrorKind::kDeadlineExceeded)) << msg.error().Text();
    EXPECT_TRUE(Logged("watchdog hello refused agent_id=\"a_watched\"")) << c.logged;
    EXPECT_TRUE(Logged(c.logged));
  }
  EXPECT_EQ(Listed()["watchdog_connected"], false);
  EXPECT_FALSE(LoggedNow("watchdog accepted"));
}

TEST_F(RecoverySessionTest, AdminCallsFailClearlyWithoutALiveWatchdog) {
  const std::string absent = "the watchdog of agent a_watched is not connected";
  auto [not_connected, refusal] = Post("/admin/recovery", Command("recovery.status", 5));
  EXPECT_EQ(not_connected, 409);
  EXPECT_EQ(refusal["error"], absent);
  auto [not_woken, not_woken_body] =
      Post("/admin/recovery/release-official", Json{{"agent_id", agent_.id}});
  EXPECT_EQ(not_woken, 409);
  EXPECT_EQ(not_woken_body["error"], absent);

  // Requests that cannot be sent are refused before anything is written.
  Json unknown = Command("recovery.status", 5);
  unknown["confirm"] = true;
  Json negative = Command("recovery.status", -1);
  struct Case {
    const char* name;
    Json body;
    std::string error;  // checked when not empty
  } bad[] = {
      {"no agent", Json{{"profile", "recovery.status"}}, "agent_id is missing or invalid"},
      {"no profile", Json{{"agent_id", agent_.id}}, "profile is required"},
      {"unknown member", unknown, ""},
      {"negative wait", negative,
       "timeout_seconds, output_limit_bytes and wait_seconds must be >= 0"},
      {"not an object", Json::array(), ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Post("/admin/recovery", c.body);
    EXPECT_EQ(status, 400) << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  EXPECT_EQ(Admin("GET", "/admin/recovery").first, 405);

  // No result in time.
  auto conn = Watchdog();
  ASSERT_NE(conn, nullptr);
  auto [late, late_body] = Post("/admin/recovery", Command("recovery.status", 1));
  EXPECT_EQ(late, 504);
  EXPECT_EQ(late_body["error"], "no result within 1 s");
  EXPECT_EQ(ReadEnvelope(*conn).CorrelationID, late_body["correlation_id"]);

  // The connection ends while a command waits: the call fails at once.
  auto posted =
      std::async(std::launch::async, [&] { return Post("/admin/recovery", Command("x", 60)); });
  wire::Envelope env = ReadEnvelope(*conn);
  ASSERT_EQ(env.Type, "recovery.execute");
  conn->Close();
  ASSERT_EQ(posted.wait_for(20s), std::future_status::ready);
  auto [ended, ended_body] = posted.get();
  EXPECT_EQ(ended, 502);
  EXPECT_EQ(ended_body["error"], "the watchdog's connection ended before its result");
  EXPECT_EQ(ended_body["correlation_id"], env.CorrelationID);
}

TEST_F(RecoverySessionTest, ANewWatchdogConnectionReplacesTheOldOne) {
  auto first = Watchdog();
  ASSERT_NE(first, nullptr);
  auto held = std::async(std::launch::async,
                         [&] { return Post("/admin/recovery", Command("recovery.status", 60)); });
  ASSERT_EQ(ReadEnvelope(*first).Type, "recovery.execute");

  auto second = Watchdog();
  ASSERT_NE(second, nullptr);
  first->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
  auto ended = first->Read();
  ASSERT_FALSE(ended.ok());
  EXPECT_FALSE(ended.error().Is(ErrorKind::kDeadlineExceeded)) << ended.error().Text();
  // The command the old connection held fails; the new connection stays the watchdog's.
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(held.get().first, 502);
  EXPECT_TRUE(Logged("watchdog connection replaced agent_id=\"a_watched\""));
  EXPECT_EQ(Listed()["watchdog_connected"], true);

  auto next = std::async(std::launch::async,
                         [&] { return Post("/admin/recovery", Command("recovery.status", 20)); });
  wire::Envelope env = ReadEnvelope(*second);
  wire::JobRequest req;
  ASSERT_TRUE(json::Unmarshal(env.Payload.text, req).ok());
  Answer(*second, env.CorrelationID, Succeeded(req.JobID, "status"));
  auto [status, reply] = next.get();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["result"]["stdout"], "status");
}

}  // namespace
}  // namespace zelkaro::devbroker
