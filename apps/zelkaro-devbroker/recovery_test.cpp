// The watchdog's recovery enrollment against the development broker, end to end with the
// programs' own identity code: the agent authorizes for real, its certificate authenticates the
// enrollment, and the broker issues a recovery certificate only for the watchdog of that agent.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "agentidentity/agentidentity.h"
#include "base/encoding.h"
#include "base/json.h"
#include "broker.h"
#include "material.h"
#include "net/https_client.h"
#include "net/websocket.h"
#include "pki/x509.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using json::Json;
using namespace std::chrono_literals;

class RecoveryEnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("devbroker-recovery-");
    saved_key_env_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
    broker_dir_ = fs::Join(dir_, "broker");
    std::ostringstream ignored;
    ASSERT_TRUE(Init(broker_dir_, ignored).ok());
    ca_file_ = fs::Join(broker_dir_, kRootCaFile);
    ca_pem_ = *fs::ReadFile(ca_file_);
    token_ = *ReadAdminToken(broker_dir_);
    StartBroker();

    state_ = fs::Join(dir_, "state");
    cert_ = fs::Join(state_, "cert.pem");
    agent_key_ = agentidentity::installedAgentIdentityKeyPathForOS(state_, platform::kOsName);
    recovery_cert_ = fs::Join(state_, agentidentity::kRecoveryCertFileName);
    recovery_key_ = agentidentity::watchdogIdentityKeyPathForOS(state_, platform::kOsName);
    // The agent's identity, authorized by the broker (auto-approval).
    auto st =
        agentidentity::EnsureAuthorized(Url(), "localhost", kAgent, cert_, agent_key_, "", ca_file_,
                                        {"Machine", "0.9.0", "0.9.0", "Linux 6.1", "amd64"});
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  void TearDown() override {
    StopBroker();
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_key_env_);
    (void)fs::RemoveAll(dir_);
  }

  void StartBroker() {
    BrokerOptions o;
    o.dir = broker_dir_;
    o.listen_port = port_;
    o.auto_approve = true;
    o.cert_lifetime = 24h * 20;  // not the default: recovery certificates take it too
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
    port_ = SplitHostPort(broker_->ListenAddress())->second;  // the same port after a restart
  }
  void StopBroker() {
    if (broker_) broker_->Stop();
    broker_.reset();
  }

  std::string Url() const { return "wss://" + broker_->ListenAddress() + "/v1/agent"; }
  base::Status Recover(const std::string& agent_id = kAgent) {
    return agentidentity::EnsureRecovery(Url(), "localhost", agent_id, recovery_cert_,
                                         recovery_key_, "", ca_file_, cert_, agent_key_);
  }
  size_t Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mu_);
    size_t n = 0;
    for (const auto& line : log_) n += line.find(part) != std::string::npos;
    return n;
  }

  net::HttpResponse Post(const std::string& path, const std::string& body,
                         std::optional<net::ClientIdentity> client,
                         const std::string& method = "POST") {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->ListenAddress() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    auto res = net::HttpsDo(base::Context::Background(),
                            net::TlsClientConfig{ca_pem_, "localhost", std::move(client)}, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : net::HttpResponse{};
  }
  // The agents listing entry of kAgent, or null.
  Json ListedAgent() {
    net::HttpRequest req;
    req.url = "https://" + broker_->AdminAddress() + "/admin/agents";
    req.headers = {{"Authorization", "Bearer " + token_}};
    auto res = net::HttpsDo(base::Context::Background(),
                            net::TlsClientConfig{ca_pem_, "localhost", std::nullopt}, req);
    EXPECT_TRUE(res.ok() && res->status == 200);
    if (!res.ok()) return nullptr;
    auto list = json::Parse(res->body);
    EXPECT_TRUE(list.ok()) << res->body;
    if (!list.ok()) return nullptr;
    for (const auto& a : *list) {
      if (a.value("agent_id", "") == kAgent) return a;
    }
    return nullptr;
  }
  static pki::CertInfo Leaf(const std::string& file) {
    return pki::ParseCertificatesPem(*fs::ReadFile(file))->front();
  }
  std::string Csr(const std::string& common_name, const std::string& key_file = "") {
    if (key_file.empty()) return *pki::CreateCsrPem(*pki::PrivateKey::GenerateP256(), common_name);
    auto pem = protectedsecret::Read(key_file);
    return *pki::CreateCsrPem(*pki::PrivateKey::FromPem(*pem), common_name);
  }

  static constexpr const char* kAgent = "a_rec";
  std::string dir_, saved_key_env_, broker_dir_, ca_file_, ca_pem_, token_, state_, cert_,
      agent_key_, recovery_cert_, recovery_key_;
  uint16_t port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(RecoveryEnrollTest, EnrollsWithTheAgentsCertificateAndRecordsIt) {
  auto st = Recover();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_TRUE(agentidentity::LoadPair(recovery_cert_, recovery_key_).ok());
  const pki::CertInfo recovery = Leaf(recovery_cert_);
  const pki::CertInfo agent = Leaf(cert_);
  EXPECT_EQ(recovery.subject_cn, "recovery-a_rec");
  EXPECT_EQ(recovery.uri_sans, std::vector<std::string>{RecoveryUri(kAgent)});
  EXPECT_EQ(recovery.issuer_cn, pki::ParseCertificatesPem(ca_pem_)->front().subject_cn);
  EXPECT_EQ(recovery.not_after.Sub(recovery.not_before), agent.not_after.Sub(agent.not_before));
  EXPECT_NE(recovery.public_key_der, agent.public_key_der);
  EXPECT_EQ(Logged("reason=recovery"), 1u);

  // 20 days left: the next pass asks for nothing.
  ASSERT_TRUE(Recover().ok());
  EXPECT_EQ(Logged("reason=recovery"), 1u);

  // The agents listing shows the recovery certificate, also after a restart.
  const pki::CertInfo& latest = recovery;
  for (const char* when : {"running", "restarted"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "restarted") {
      StopBroker();
      StartBroker();
    }
    Json listed = ListedAgent();
    ASSERT_TRUE(listed.is_object());
    ASSERT_TRUE(listed["recovery_certificate"].is_object()) << listed.dump();
    EXPECT_EQ(listed["recovery_certificate"]["fingerprint"],
              base::Sha256Hex(latest.public_key_der));
    EXPECT_EQ(listed["recovery_certificate"]["not_after"], latest.not_after.Format());
  }

  // The recovery certificate is no agent identity.
  auto pair = agentidentity::LoadPair(recovery_cert_, recovery_key_);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(Post("/v1/renew", json::Dump(Json{{"csr_pem", Csr("x")}}), *pair).status, 403);
  EXPECT_EQ(Post("/v1/recovery/enroll", json::Dump(Json{{"csr_pem", Csr("recovery-a_rec")}}), *pair)
                .status,
            401);
  net::WsDialOptions o;
  o.tls = net::TlsClientConfig{ca_pem_, "localhost", *pair};
  EXPECT_FALSE(net::WsConnection::Dial(base::Context::Background(), Url(), o).ok());
}

TEST_F(RecoveryEnrollTest, RefusesRequestsThatDoNotMatchTheAgent) {
  auto agent = agentidentity::LoadPair(cert_, agent_key_);
  ASSERT_TRUE(agent.ok());
  auto body = [](const std::string& csr) { return json::Dump(Json{{"csr_pem", csr}}); };
  struct Case {
    const char* name;
    std::string body;
    bool with_cert;
    int status;
    std::string error;  // the answer's "error" when not empty
    std::string method = "POST";
  } cases[] = {
      {"another agent's id", body(Csr("recovery-a_other")), true, 403,
       "the agent certificate's identity must match the CSR"},
      {"the agent id alone", body(Csr(kAgent)), true, 403,
       "the agent certificate's identity must match the CSR"},
      {"the agent's own key", body(Csr("recovery-a_rec", agent_key_)), true, 403,
       "the recovery key must differ from the agent key"},
      {"no client certificate", body(Csr("recovery-a_rec")), false, 401,
       "agent client certificate required"},
      {"not JSON", "csr_pem", true, 400, ""},
      {"unknown member", json::Dump(Json{{"csr_pem", Csr("recovery-a_rec")}, {"x", 1}}), true, 400,
       ""},
      {"not a request", body("-----BEGIN CERTIFICATE REQUEST-----"), true, 400, ""},
      {"over 64 KiB", body(Csr("recovery-a_rec") + std::string(65 << 10, ' ')), true, 413, ""},
      {"GET", "", true, 405, "", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        Post("/v1/recovery/enroll", c.body,
             c.with_cert ? std::optional<net::ClientIdentity>(*agent) : std::nullopt, c.method);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ((*json::Parse(res.body))["error"], c.error);
    }
  }

  // Through the watchdog's own code: a request for another agent's id is refused.
  auto st = Recover("a_other");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().Text(),
      R"(recovery enrollment rejected: HTTP 403: {"error":"the agent certificate's identity must match the CSR"})");
  EXPECT_FALSE(fs::Exists(recovery_cert_));
  EXPECT_EQ(Logged("reason=recovery"), 0u);
  EXPECT_TRUE(ListedAgent().is_null());  // no hello and no recovery certificate
}

}  // namespace
}  // namespace zelkaro::devbroker
