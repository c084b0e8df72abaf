#include "broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "material.h"
#include "net/testing.h"
#include "pki/pem.h"
#include "pki/x509.h"
#include "platform/fs.h"
#include "test_agent.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::ErrorKind;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

std::string AgentUri(const std::string& id) {
  return std::string("spiffe://") + buildconfig::kIdentityTrustDomain + "/agent/" + id;
}

TEST(BrokerHelpers, AddressesDurationsAndIdentities) {
  auto a = SplitHostPort("127.0.0.1:8443");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, "127.0.0.1");
  EXPECT_EQ(a->second, 8443);
  auto b = SplitHostPort("[::1]:0");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, "::1");
  EXPECT_EQ(b->second, 0);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "::1:80", "h:65536", "h:8x"}) {
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  }

  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopbackAddress(yes));
  for (const char* no : {"0.0.0.0", "10.0.0.1", "::", "localhost", "127.0.0.256", "1270.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }

  EXPECT_EQ(AgentIdFromUri(AgentUri("a_1")), "a_1");
  for (const std::string& uri :
       {std::string("spiffe://other.example/agent/a_1"), AgentUri("a/../b"), AgentUri(""),
        AgentUri("a_1") + "?x=1",
        std::string("https://") + buildconfig::kIdentityTrustDomain + "/agent/a_1"}) {
    EXPECT_EQ(AgentIdFromUri(uri), "") << uri;
  }
  // The two identities never pass for each other.
  EXPECT_EQ(RecoveryIdFromUri(RecoveryUri("a_1")), "a_1");
  EXPECT_EQ(RecoveryIdFromUri(AgentUri("a_1")), "");
  EXPECT_EQ(AgentIdFromUri(RecoveryUri("a_1")), "");
  EXPECT_EQ(RecoveryIdFromUri(RecoveryUri("a/../b")), "");
}

TEST(BrokerInit, CreatesPrivateMaterialAndKeepsItOnASecondRun) {
  auto root = fs::MakeTempDir("devbroker-init-");
  ASSERT_TRUE(root.ok());
  const std::string dir = fs::Join(*root, "broker");
  std::ostringstream first;
  ASSERT_TRUE(Init(dir, first).ok());
  EXPECT_EQ(fs::Stat(dir)->mode, 0700);
  for (const char* secret : {kCaKeyFile, kServerKeyFile, kAdminTokenFile}) {
    EXPECT_EQ(fs::Stat(fs::Join(dir, secret))->mode, 0600) << secret;
  }
  const std::string ca = *fs::ReadFile(fs::Join(dir, kCaCertFile));
  EXPECT_EQ(*fs::ReadFile(fs::Join(dir, kRootCaFile)), ca);
  const std::string token = *ReadAdminToken(dir);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(base::HexDecode(token).ok());

  auto server = pki::ParseCertificatesPem(*fs::ReadFile(fs::Join(dir, kServerCertFile)));
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server->size(), 1u);
  EXPECT_EQ((*server)[0].dns_sans, std::vector<std::string>{"localhost"});
  EXPECT_EQ((*server)[0].ip_sans, (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto server_key = pki::PrivateKey::FromPem(*fs::ReadFile(fs::Join(dir, kServerKeyFile)));
  ASSERT_TRUE(server_key.ok());
  EXPECT_TRUE(pki::KeyMatchesCertificate(*server_key, (*server)[0]));

  std::ostringstream second;
  ASSERT_TRUE(Init(dir, second).ok());
  EXPECT_EQ(second.str().find("created"), std::string::npos) << second.str();
  EXPECT_NE(second.str().find("kept " + fs::Join(dir, kAdminTokenFile)), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(fs::Join(dir, kCaCertFile)), ca);
  EXPECT_EQ(*ReadAdminToken(dir), token);
  (void)fs::RemoveAll(*root);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("devbroker-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    std::ostringstream out;
    ASSERT_TRUE(Init(dir_, out).ok());
    ca_pem_ = *fs::ReadFile(fs::Join(dir_, kRootCaFile));
    token_ = *ReadAdminToken(dir_);
  }

  void TearDown() override {
    StopBroker();
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      EXPECT_EQ(line.find(token_), std::string::npos) << "a log line holds the admin token";
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
    (void)fs::RemoveAll(dir_);
  }

  void StartBroker(bool auto_approve = false) {
    BrokerOptions o;
    o.dir = dir_;
    o.listen_port = 0;
    o.admin_port = 0;
    o.auto_approve = auto_approve;
    o.hello_timeout = 5s;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
  }

  void StopBroker() {
    if (broker_) broker_->Stop();
    broker_.reset();
  }

  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string Bearer() const { return "Bearer " + token_; }

  net::HttpResponse Admin(const std::string& method, const std::string& path,
                          const Json& body = nullptr, std::optional<std::string> auth = {}) {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->AdminAddress() + path;
    const std::string header = auth ? *auth : Bearer();
    if (!header.empty()) req.headers.emplace_back("Authorization", header);
    if (!body.is_null()) req.body = json::Dump(body);
    req.max_response_bytes = 16 << 20;
    net::TlsClientConfig tls;
    tls.ca_pem = ca_pem_;
    tls.server_name = "localhost";
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : net::HttpResponse{};
  }

  Json AdminJson(const std::string& method, const std::string& path, const Json& body = nullptr,
                 int want_status = 200) {
    auto res = Admin(method, path, body);
    EXPECT_EQ(res.status, want_status) << method << " " << path << ": " << res.body;
    auto parsed = json::Parse(res.body);
    EXPECT_TRUE(parsed.ok()) << res.body;
    return parsed.ok() ? *parsed : Json();
  }

  // Posts the agent's authorization request; returns the status and the decoded body.
  std::pair<int, Json> Authorize(const TestAgent& agent, const Json& body) {
    auto res = agent.Authorize(broker_->ListenAddress(), ca_pem_, body);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return {0, Json()};
    auto parsed = json::Parse(res->body);
    EXPECT_TRUE(parsed.ok()) << res->body;
    return {res->status, parsed.ok() ? *parsed : Json()};
  }

  // An agent with a certificate (the broker must run with auto-approval).
  TestAgent EnrolledAgent(const std::string& id) {
    TestAgent a = TestAgent::Create(id);
    auto st = a.Enroll(broker_->ListenAddress(), ca_pem_);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return a;
  }

  // Dials, sends the hello and reads the accept.
  std::unique_ptr<net::WsConnection> Connect(const TestAgent& agent, wire::Accept* accept_out,
                                             const wire::Hello& hello) {
    auto conn = agent.Dial(broker_->ListenAddress(), ca_pem_);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    if (!conn.ok()) return nullptr;
    EXPECT_TRUE((*conn)->WriteText(json::Marshal(hello)).ok());
    (*conn)->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
    auto msg = (*conn)->Read();
    EXPECT_TRUE(msg.ok()) << msg.error().Text();
    if (!msg.ok()) return nullptr;
    (*conn)->SetReadDeadline(net::WsConnection::Clock::time_point::max());
    wire::Accept accept;
    EXPECT_TRUE(json::Unmarshal(msg->data, accept).ok()) << msg->data;
    if (accept_out != nullptr) *accept_out = accept;
    return std::move(conn).value();
  }
  std::unique_ptr<net::WsConnection> Connect(const TestAgent& agent) {
    return Connect(agent, nullptr, agent.Hello());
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

  static void SendResult(net::WsConnection& conn, const std::string& corr, const std::string& job,
                         const std::string& out) {
    wire::JobResult r;
    r.JobID = job;
    r.State = wire::kStateSucceeded;
    r.Stdout = out;
    auto env = wire::NewEnvelope(wire::kTypeJobResult, corr, json::RawJson(json::Marshal(r)));
    ASSERT_TRUE(conn.WriteText(json::Marshal(env)).ok());
  }

  Json JobPost(const std::string& agent, const std::string& job_id, int wait) {
    return Json{{"agent_id", agent},
                {"request", Json{{"job_id", job_id},
                                 {"authorization_id", "auth_1"},
                                 {"profile", "shell"},
                                 {"script", "echo hi"},
                                 {"timeout_seconds", 30}}},
                {"wait_seconds", wait}};
  }

  std::string dir_, ca_pem_, token_;
  std::unique_ptr<Broker> broker_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(BrokerTest, AuthorizationWaitsForApprovalThenIssuesTheAgentCertificate) {
  StartBroker();
  TestAgent agent = TestAgent::Create("a_first");
  auto [status, body] = Authorize(agent, agent.AuthorizationBody());
  EXPECT_EQ(status, 202);
  EXPECT_EQ(body["state"], "pending");
  const std::string request_id = body.value("request_id", "");
  EXPECT_TRUE(base::StartsWith(request_id, "req_")) << request_id;
  EXPECT_EQ(request_id.size(), 36u);

  // Asking again with the same key is the same request.
  auto again = Authorize(agent, agent.AuthorizationBody());
  EXPECT_EQ(again.first, 202);
  EXPECT_EQ(again.second["request_id"], request_id);

  Json list = AdminJson("GET", "/admin/requests");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], request_id);
  EXPECT_EQ(list[0]["agent_id"], "a_first");
  EXPECT_EQ(list[0]["machine_name"], "test-machine");
  EXPECT_EQ(list[0]["state"], "pending");
  EXPECT_TRUE(list[0]["created"].is_string());

  Json approved = AdminJson("POST", "/admin/requests/" + request_id + "/approve", Json::object());
  EXPECT_EQ(approved["state"], "approved");

  auto [st2, issued] = Authorize(agent, agent.AuthorizationBody());
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(issued["state"], "approved");
  EXPECT_EQ(issued["request_id"], request_id);
  auto certs = pki::ParseCertificatesPem(issued.value("certificate_pem", ""));
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 1u);
  const pki::CertInfo& cert = (*certs)[0];
  EXPECT_EQ(cert.uri_sans, std::vector<std::string>{AgentUri("a_first")});
  EXPECT_EQ(cert.subject_cn, "a_first");
  EXPECT_TRUE(pki::KeyMatchesCertificate(agent.key, cert));
  EXPECT_GT(cert.not_after, base::Time::Now().Add(719h));
  EXPECT_LT(cert.not_after, base::Time::Now().Add(721h));
  auto ca = pki::ParseCertificatesPem(ca_pem_);
  EXPECT_EQ(cert.issuer_cn, (*ca)[0].subject_cn);

  // A restarted broker keeps the approval and issues a fresh certificate for the same key.
  StopBroker();
  StartBroker();
  auto [st3, reissued] = Authorize(agent, agent.AuthorizationBody());
  ASSERT_EQ(st3, 200);
  EXPECT_NE(reissued["certificate_pem"], issued["certificate_pem"]);
  auto again_certs = pki::ParseCertificatesPem(reissued.value("certificate_pem", ""));
  ASSERT_TRUE(again_certs.ok());
  EXPECT_TRUE(pki::KeyMatchesCertificate(agent.key, (*again_certs)[0]));

  // A new key of the same agent is a new request.
  TestAgent rekeyed = TestAgent::Create("a_first");
  auto [st4, other] = Authorize(rekeyed, rekeyed.AuthorizationBody());
  EXPECT_EQ(st4, 202);
  EXPECT_NE(other["request_id"], request_id);
}

TEST_F(BrokerTest, DeniedRequestsAnswerForbidden) {
  StartBroker();
  TestAgent agent = TestAgent::Create("a_denied");
  auto [status, body] = Authorize(agent, agent.AuthorizationBody());
  ASSERT_EQ(status, 202);
  AdminJson("POST", "/admin/requests/" + body.value("request_id", "") + "/deny", Json::object());
  auto [st2, denied] = Authorize(agent, agent.AuthorizationBody());
  EXPECT_EQ(st2, 403);
  EXPECT_EQ(denied["state"], "denied");
  EXPECT_FALSE(denied.contains("certificate_pem"));
  AdminJson("POST", "/admin/requests/req_unknown/approve", Json::object(), 404);
}

TEST_F(BrokerTest, MalformedOrUnprovenRequestsAreRejected) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = TestAgent::Create("a_proof");
  auto other_key = pki::PrivateKey::GenerateP256();
  ASSERT_TRUE(other_key.ok());

  struct Case {
    const char* name;
    Json body;
  };
  Json wrong_machine = agent.AuthorizationBody();
  wrong_machine["machine_name"] = "another-machine";  // the proof covers the old name
  Json bad_base64 = agent.AuthorizationBody();
  bad_base64["proof_base64"] = "not base64!";
  Json bad_csr = agent.AuthorizationBody();
  bad_csr["csr_pem"] =
      "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
  Json bad_id = agent.AuthorizationBody();
  bad_id["agent_id"] = "a_proof/../x";
  const std::vector<Case> cases = {
      {"proof signed by another key", agent.AuthorizationBody(&*other_key)},
      {"proof over other values", wrong_machine},
      {"proof not Base64", bad_base64},
      {"request named for another agent", agent.AuthorizationBody(nullptr, "a_other")},
      {"broken request", bad_csr},
      {"agent id with a path", bad_id},
      {"not an object", Json::array()},
  };
  for (const auto& c : cases) {
    auto [status, body] = Authorize(agent, c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body, (Json{{"state", "rejected"}})) << c.name;
  }
  EXPECT_EQ(AdminJson("GET", "/admin/requests").size(), 0u);
}

TEST_F(BrokerTest, RenewalNeedsTheAgentCertificateAndTheSameKey) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = EnrolledAgent("a_renew");
  auto renew = [&](const TestAgent& who, const pki::PrivateKey& csr_key, bool with_cert) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://" + broker_->ListenAddress() + "/v1/renew";
    req.body = json::Dump(Json{{"csr_pem", *pki::CreateCsrPem(csr_key, who.id)}});
    return net::HttpsDo(base::Context::Background(), who.Tls(ca_pem_, with_cert), req);
  };

  auto res = renew(agent, agent.key, true);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::Parse(res->body);
  auto certs = pki::ParseCertificatesPem(body->value("certificate_pem", ""));
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].uri_sans, std::vector<std::string>{AgentUri("a_renew")});
  EXPECT_TRUE(pki::KeyMatchesCertificate(agent.key, (*certs)[0]));
  EXPECT_NE(body->value("certificate_pem", ""), agent.cert_pem);

  auto other_key = pki::PrivateKey::GenerateP256();
  auto wrong_key = renew(agent, *other_key, true);
  ASSERT_TRUE(wrong_key.ok());
  EXPECT_EQ(wrong_key->status, 403);

  auto no_cert = renew(agent, agent.key, false);
  ASSERT_TRUE(no_cert.ok());
  EXPECT_EQ(no_cert->status, 401);

  // A certificate from another CA, even with the agent's name, is not accepted.
  auto foreign_ca = net::testing::TestCa::Create("Foreign CA");
  auto foreign = foreign_ca->IssueClient("a_renew", {AgentUri("a_renew")});
  TestAgent impostor = TestAgent::Create("a_renew");
  impostor.key = std::move(pki::PrivateKey::FromPem(foreign->key_pem)).value();
  impostor.cert_pem = foreign->cert_pem;
  auto forged = renew(impostor, impostor.key, true);
  EXPECT_TRUE(!forged.ok() || forged->status != 200);
}

TEST_F(BrokerTest, AdminApiRefusesRequestsWithoutTheToken) {
  StartBroker();
  TestAgent agent = TestAgent::Create("a_admin");
  auto [status, body] = Authorize(agent, agent.AuthorizationBody());
  ASSERT_EQ(status, 202);
  const std::string approve = "/admin/requests/" + body.value("request_id", "") + "/approve";
  const std::vector<std::string> refused = {
      "",  // no header
      "Bearer", "Bearer " + token_.substr(1), "Bearer " + token_ + "0", "Basic " + token_, token_};
  for (const std::string& auth : refused) {
    EXPECT_EQ(Admin("GET", "/admin/requests", nullptr, auth).status, 401) << auth.size();
    EXPECT_EQ(Admin("POST", approve, Json::object(), auth).status, 401);
  }
  Json list = AdminJson("GET", "/admin/requests");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "pending");
  EXPECT_EQ(Admin("GET", "/admin/nothing").status, 404);
  EXPECT_EQ(Admin("DELETE", "/admin/agents").status, 405);
}

TEST_F(BrokerTest, AgentConnectionsNeedTheAgentCertificateAndAMatchingHello) {
  StartBroker(/*auto_approve=*/true);
  TestAgent plain = TestAgent::Create("a_nocert");
  auto refused = plain.Dial(broker_->ListenAddress(), ca_pem_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kHttpStatus)) << refused.error().Text();
  EXPECT_EQ(refused.error().Find(ErrorKind::kHttpStatus)->Field("status"), "401");

  // A certificate of the broker's CA without an agent name is refused as well.
  auto ca_key = pki::PrivateKey::FromPem(*fs::ReadFile(fs::Join(dir_, kCaKeyFile)));
  ASSERT_TRUE(ca_key.ok());
  TestAgent unnamed = TestAgent::Create("a_unnamed");
  pki::IssueOptions o;
  o.common_name = "a_unnamed";
  o.client_auth = true;
  o.not_before = base::Time::Now().Add(-1h);
  o.not_after = base::Time::Now().Add(1h);
  unnamed.cert_pem = *pki::IssueCertificatePem(ca_pem_, *ca_key, unnamed.key.PublicKeyDer(), o);
  auto unnamed_conn = unnamed.Dial(broker_->ListenAddress(), ca_pem_);
  ASSERT_FALSE(unnamed_conn.ok());
  EXPECT_EQ(unnamed_conn.error().Find(ErrorKind::kHttpStatus)->Field("status"), "401");

  // A hello for another agent ends the connection without an accept.
  TestAgent agent = EnrolledAgent("a_hello");
  auto conn = agent.Dial(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE((*conn)->WriteText(json::Marshal(agent.Hello("a_someone_else"))).ok());
  (*conn)->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
  auto msg = (*conn)->Read();
  ASSERT_FALSE(msg.ok()) << msg->data;
  EXPECT_FALSE(msg.error().Is(ErrorKind::kDeadlineExceeded)) << msg.error().Text();
  EXPECT_TRUE(Logged("hello refused"));
  EXPECT_EQ(AdminJson("GET", "/admin/agents").size(), 0u);

  // So does a first message that is not a hello.
  auto conn2 = agent.Dial(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(conn2.ok());
  auto env = wire::NewEnvelope(wire::kTypeJobResult, "c_0123456789abcdef", json::RawJson("{}"));
  ASSERT_TRUE((*conn2)->WriteText(json::Marshal(env)).ok());
  (*conn2)->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
  EXPECT_FALSE((*conn2)->Read().ok());
}

TEST_F(BrokerTest, HelloIsAcceptedAndJobsAndResultsAreMatchedByCorrelation) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = EnrolledAgent("a_jobs");
  wire::Hello hello = agent.Hello();
  wire::Accept accept;
  auto conn = Connect(agent, &accept, hello);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(accept.Type, "bootstrap.accept");
  EXPECT_TRUE(base::StartsWith(accept.MessageID, "m_"));
  EXPECT_EQ(accept.CorrelationID, hello.MessageID);
  EXPECT_EQ(accept.SelectedMessageVersion, 1);
  EXPECT_EQ(accept.OperatingMode, "normal");
  EXPECT_EQ(accept.HeartbeatSeconds, 30);
  EXPECT_EQ(accept.PolicyRevision, 4);
  EXPECT_FALSE(accept.ServerTime.IsZero());

  Json agents = AdminJson("GET", "/admin/agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["agent_id"], "a_jobs");
  EXPECT_EQ(agents[0]["connected"], true);
  EXPECT_EQ(agents[0]["last_hello"]["agent"]["credential_public_key"], "test-public-key");
  EXPECT_EQ(agents[0]["last_hello"]["capabilities"].size(), hello.Capabilities.size());
  EXPECT_EQ(agents[0]["last_hello"]["connection_nonce"], hello.ConnectionNonce);

  // A job is delivered at once; a result with another correlation id does not answer it.
  auto posted = std::async(std::launch::async, [&] {
    return Admin("POST", "/admin/jobs", JobPost("a_jobs", "job_1", 20));
  });
  wire::Envelope job = ReadEnvelope(*conn);
  EXPECT_EQ(job.Type, "job.execute");
  EXPECT_EQ(job.Protocol, "zelkaro");
  EXPECT_EQ(job.Version, 1);
  EXPECT_TRUE(job.Validate().ok());
  EXPECT_TRUE(base::StartsWith(job.CorrelationID, "c_"));
  EXPECT_TRUE(job.Flags.empty());
  wire::JobRequest request;
  ASSERT_TRUE(json::Unmarshal(job.Payload.text, request).ok());
  EXPECT_EQ(request.JobID, "job_1");
  EXPECT_EQ(request.Script, "echo hi");
  SendResult(*conn, "c_00000000000000000000000000000000", "job_1", "stray");
  SendResult(*conn, job.CorrelationID, "job_1", "hi\n");
  auto answer = posted.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json reply = *json::Parse(answer.body);
  EXPECT_EQ(reply["correlation_id"], job.CorrelationID);
  EXPECT_EQ(reply["envelope"]["type"], "job.result");
  EXPECT_EQ(reply["envelope"]["correlation_id"], job.CorrelationID);
  EXPECT_EQ(reply["envelope"]["payload"]["stdout"], "hi\n");

  // Resending delivers the same request under a new correlation id; its answer is recorded
  // beside the first one.
  auto resent = std::async(std::launch::async, [&] {
    return Admin("POST", "/admin/resend",
                 Json{{"agent_id", "a_jobs"}, {"job_id", "job_1"}, {"wait_seconds", 20}});
  });
  wire::Envelope again = ReadEnvelope(*conn);
  EXPECT_NE(again.CorrelationID, job.CorrelationID);
  EXPECT_EQ(again.Payload, job.Payload);
  SendResult(*conn, again.CorrelationID, "job_1", "hi again\n");
  EXPECT_EQ(resent.get().status, 200);
  AdminJson("POST", "/admin/resend", Json{{"agent_id", "a_jobs"}, {"job_id", "job_none"}}, 404);

  // Cancel and raw messages reach the connection as sent.
  Json cancel =
      AdminJson("POST", "/admin/cancel", Json{{"agent_id", "a_jobs"}, {"job_id", "job_1"}});
  wire::Envelope cancel_env = ReadEnvelope(*conn);
  EXPECT_EQ(cancel_env.Type, "job.cancel");
  EXPECT_EQ(cancel_env.CorrelationID, cancel["correlation_id"]);
  EXPECT_EQ(json::Parse(cancel_env.Payload.text)->value("job_id", ""), "job_1");
  const std::string raw = "{\"protocol\":\"zelkaro\", \"broken\": ";
  AdminJson("POST", "/admin/raw", Json{{"agent_id", "a_jobs"}, {"text", raw}});
  auto raw_msg = conn->Read();
  ASSERT_TRUE(raw_msg.ok());
  EXPECT_EQ(raw_msg->data, raw);
  const std::string bytes("\xff\x00\x01", 3);
  AdminJson(
      "POST", "/admin/raw",
      Json{{"agent_id", "a_jobs"}, {"data_base64", base::Base64Encode(bytes)}, {"binary", true}});
  auto bin_msg = conn->Read();
  ASSERT_TRUE(bin_msg.ok());
  EXPECT_TRUE(bin_msg->binary);
  EXPECT_EQ(bin_msg->data, bytes);

  // Every result, in arrival order, also after a restart.
  auto check_results = [&] {
    Json results = AdminJson("GET", "/admin/results?agent_id=a_jobs");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["envelope"]["payload"]["stdout"], "stray");
    EXPECT_EQ(results[1]["correlation_id"], job.CorrelationID);
    EXPECT_EQ(results[2]["correlation_id"], again.CorrelationID);
    EXPECT_TRUE(results[2]["received_at"].is_string());
  };
  check_results();
  Json jobs = AdminJson("GET", "/admin/jobs?agent_id=a_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["request"]["job_id"], "job_1");
  conn.reset();
  StopBroker();
  StartBroker(true);
  check_results();
  Json restarted = AdminJson("GET", "/admin/agents");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0]["connected"], false);
  EXPECT_EQ(restarted[0]["last_hello"]["connection_nonce"], hello.ConnectionNonce);
}

TEST_F(BrokerTest, JobsForAnAbsentAgentWaitForItsConnection) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = EnrolledAgent("a_later");
  Json queued = AdminJson("POST", "/admin/jobs", JobPost("a_later", "job_q", 0), 202);
  EXPECT_EQ(queued["state"], "queued");
  AdminJson("POST", "/admin/cancel", Json{{"agent_id", "a_later"}, {"job_id", "job_q"}}, 409);
  AdminJson("POST", "/admin/raw", Json{{"agent_id", "a_later"}, {"text", "x"}}, 409);
  AdminJson("POST", "/admin/mute", Json{{"agent_id", "a_later"}}, 409);

  auto conn = Connect(agent);
  ASSERT_NE(conn, nullptr);
  wire::Envelope job = ReadEnvelope(*conn);
  EXPECT_EQ(job.Type, "job.execute");
  EXPECT_EQ(job.CorrelationID, queued["correlation_id"]);

  // No answer within the wait: 504 with the delivery's correlation id.
  Json timed_out = AdminJson("POST", "/admin/jobs", JobPost("a_later", "job_slow", 1), 504);
  wire::Envelope slow = ReadEnvelope(*conn);
  EXPECT_EQ(timed_out["correlation_id"], slow.CorrelationID);

  // A bad request is refused before anything is queued.
  Json no_id = JobPost("a_later", "", 1);
  AdminJson("POST", "/admin/jobs", no_id, 400);
  AdminJson("POST", "/admin/jobs", Json{{"agent_id", "a_later"}, {"request", "text"}}, 400);
  EXPECT_EQ(AdminJson("GET", "/admin/jobs?agent_id=a_later").size(), 2u);
}

TEST_F(BrokerTest, ANewConnectionReplacesTheOldOne) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = EnrolledAgent("a_twice");
  auto first = Connect(agent);
  ASSERT_NE(first, nullptr);
  auto second = Connect(agent);
  ASSERT_NE(second, nullptr);
  first->SetReadDeadline(net::WsConnection::Clock::now() + 10s);
  auto ended = first->Read();
  ASSERT_FALSE(ended.ok());
  EXPECT_FALSE(ended.error().Is(ErrorKind::kDeadlineExceeded)) << ended.error().Text();

  auto posted = std::async(std::launch::async, [&] {
    return Admin("POST", "/admin/jobs", JobPost("a_twice", "job_2", 20));
  });
  wire::Envelope job = ReadEnvelope(*second);
  SendResult(*second, job.CorrelationID, "job_2", "");
  EXPECT_EQ(posted.get().status, 200);
}

TEST_F(BrokerTest, MutedConnectionsNoLongerAnswerPings) {
  StartBroker(/*auto_approve=*/true);
  TestAgent agent = EnrolledAgent("a_mute");
  auto conn = Connect(agent);
  ASSERT_NE(conn, nullptr);
  std::atomic<int> pongs{0};
  conn->SetPongHandler([&] { ++pongs; });
  // Like the agent: a read is always outstanding, so the broker's pings are answered.
  std::promise<base::Error> read_end;
  std::thread reader([&] {
    for (;;) {
      auto m = conn->Read();
      if (!m.ok()) {
        read_end.set_value(m.error());
        return;
      }
    }
  });
  ASSERT_TRUE(conn->Ping(5s).ok());
  for (int i = 0; i < 1000 && pongs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pongs.load(), 1);

  Json muted = AdminJson("POST", "/admin/mute", Json{{"agent_id", "a_mute"}});
  EXPECT_EQ(muted["muted"], true);
  EXPECT_EQ(AdminJson("GET", "/admin/agents")[0]["muted"], true);
  AdminJson("POST", "/admin/raw", Json{{"agent_id", "a_mute"}, {"text", "x"}}, 409);

  conn->SetReadDeadline(net::WsConnection::Clock::now() + 1s);
  ASSERT_TRUE(conn->Ping(5s).ok());
  auto end = read_end.get_future();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(end.get().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(pongs.load(), 1);
  reader.join();

  // The agent's next connection is read again.
  auto next = Connect(agent);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(AdminJson("GET", "/admin/agents")[0]["muted"], false);
}

}  // namespace
}  // namespace zelkaro::devbroker
