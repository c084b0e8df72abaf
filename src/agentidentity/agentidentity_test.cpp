#include "agentidentity/agentidentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "net/server.h"
#include "pki/pem.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/os.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::agentidentity {
namespace {
namespace fs = platform::fs;
using base::Time;
using namespace std::chrono_literals;

// A certificate authority for the test.
struct Ca {
  pki::PrivateKey key;
  std::string pem;
  static Ca Make(const std::string& cn) {
    Ca ca;
    ca.key = std::move(*pki::PrivateKey::GenerateP256());
    ca.pem =
        *pki::CreateCaCertificatePem(ca.key, cn, Time::Now().Add(-1h), Time::Now().Add(24h * 365));
    return ca;
  }
  std::string Issue(const std::string& spki, const std::vector<std::string>& uris,
                    std::chrono::nanoseconds lifetime, bool server = false) const {
    pki::IssueOptions o;
    o.common_name = "test";
    o.uris = uris;
    if (server) {
      o.dns_names = {"localhost"};
      o.ip_addresses = {"127.0.0.1"};
    }
    o.not_before = Time::Now().Add(-1h);
    o.not_after = Time::Now().Add(lifetime);
    o.server_auth = server;
    o.client_auth = !server;
    return *pki::IssueCertificatePem(pem, key, spki, o);
  }
};

std::string AgentUri(const std::string& id) {
  return std::string("spiffe://") + TrustDomain() + "/agent/" + id;
}

// A broker with the authorization and renewal interfaces; the answer is scripted per test.
class TestBroker {
 public:
  struct Seen {
    std::string path, body, peer_der;
  };
  std::function<net::ServerResponse(const net::ServerRequest&)> answer;

  explicit TestBroker(const Ca& ca) {
    auto server_key = *pki::PrivateKey::GenerateP256();
    net::ServerOptions o;
    o.certificate_chain_pem = ca.Issue(server_key.PublicKeyDer(), {}, 24h, true);
    o.private_key_pem = *server_key.ToPkcs8Pem();
    o.client_ca_pem = ca.pem;
    o.client_cert_mode = net::ClientCertMode::kRequest;
    o.http_handler = [this](const net::ServerRequest& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back({r.path, r.body, r.peer_certificate_der});
      }
      return answer(r);
    };
    server = std::move(*net::Server::Start(std::move(o)));
  }
  std::string Url() const { return "wss://" + server->Address() + "/v1/agent?tenant=x"; }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Seen> seen;
  std::unique_ptr<net::Server> server;
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-id-");
    saved_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
    cert_ = fs::Join(dir_, "state/cert.pem");
    key_ = fs::Join(dir_, "state/secrets/agent-key.root-only");
    ca_file_ = fs::Join(dir_, "root-ca.pem");
    ASSERT_TRUE(fs::WriteFile(ca_file_, ca_.pem, fs::kPublic).ok());
    info_ = {"Machine", "0.9.0", "0.9.0", "Linux 6.1.0", "amd64"};
  }
  void TearDown() override {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_);
    (void)fs::RemoveAll(dir_);
  }
  base::Status Ensure(TestBroker& b, const std::string& agent = "a_agent1",
                      const std::string& name = "localhost") {
    return EnsureAuthorized(b.Url(), name, agent, cert_, key_, "", ca_file_, info_);
  }
  // Answers an authorization request with a certificate for the CSR's key.
  std::function<net::ServerResponse(const net::ServerRequest&)> Approve(
      const std::string& agent, std::chrono::nanoseconds lifetime) {
    return [this, agent, lifetime](const net::ServerRequest& r) {
      auto body = *base::json::Parse(r.body);
      auto csr = pki::ParseCsrPem(body["csr_pem"].get<std::string>());
      base::json::Json out;
      out["certificate_pem"] = ca_.Issue(csr->public_key_der, {AgentUri(agent)}, lifetime);
      return net::ServerResponse::Json(200, base::json::Dump(out));
    };
  }
  std::string PublicKeyOnDisk() {
    auto pem = protectedsecret::Read(key_);
    return pki::PrivateKey::FromPem(*pem)->PublicKeyDer();
  }

  Ca ca_ = Ca::Make("test broker CA");
  std::string dir_, saved_, cert_, key_, ca_file_;
  AuthorizationInfo info_;
};

TEST_F(IdentityTest, PendingThenApprovedThenQuiet) {
  TestBroker broker(ca_);
  broker.answer = [](const net::ServerRequest&) {
    return net::ServerResponse::Json(202, R"({"request_id":"req-1","state":"pending"})");
  };
  auto st = Ensure(broker);
  ASSERT_FALSE(st.ok());
  ASSERT_TRUE(IsAuthorizationPending(st.error())) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "agent authorization pending request_id=req-1");
  EXPECT_EQ(st.error().Find(base::ErrorKind::kAuthorizationPending)->Field("request_id"), "req-1");
  EXPECT_FALSE(fs::Exists(cert_));
  EXPECT_MODE(key_, 0600);
  EXPECT_MODE(fs::Dir(key_), 0700);

  // The request: sorted members, a CSR for the agent id, a proof over the digest.
  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/authorization/request");
  EXPECT_TRUE(reqs[0].peer_der.empty());  // no client certificate on enrollment
  auto body = *base::json::Parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "agent_version", "architecture", "csr_pem",
                                            "machine_name", "msi_version", "os_version",
                                            "proof_base64"}));
  auto csr = pki::ParseCsrPem(body["csr_pem"].get<std::string>());
  ASSERT_TRUE(csr.ok());
  EXPECT_EQ(csr->common_name, "a_agent1");
  EXPECT_EQ(csr->public_key_der, PublicKeyOnDisk());
  std::string text = "a_agent1\nMachine\n" + base::Sha256Hex(csr->public_key_der) +
                     "\n0.9.0\n0.9.0\nLinux 6.1.0\namd64";
  auto digest = base::Sha256(text);
  std::string d(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_EQ(authorizationDigest("a_agent1", info_, base::Sha256Hex(csr->public_key_der)), d);
  auto proof = base::Base64Decode(body["proof_base64"].get<std::string>());
  ASSERT_TRUE(proof.ok());
  EXPECT_TRUE(pki::VerifyDigestSignature(csr->public_key_der, d, *proof).ok());

  // Approved: the certificate is written; a second call makes no request.
  std::string key_before = PublicKeyOnDisk();
  broker.answer = Approve("a_agent1", 24h * 30);
  ASSERT_TRUE(Ensure(broker).ok());
  EXPECT_MODE(cert_, 0644);
  EXPECT_EQ(PublicKeyOnDisk(), key_before);
  EXPECT_TRUE(LoadPair(cert_, key_).ok());
  ASSERT_TRUE(Ensure(broker).ok());
  EXPECT_EQ(broker.Requests().size(), 2u);
}

TEST_F(IdentityTest, RenewsWithinTenDaysOverMutualTls) {
  TestBroker broker(ca_);
  broker.answer = Approve("a_agent1", 24h * 10);  // ends in exactly (about) 10 days
  ASSERT_TRUE(Ensure(broker).ok());
  std::string key_before = PublicKeyOnDisk();
  std::string old_cert = *fs::ReadFile(cert_);
  broker.answer = [this](const net::ServerRequest& r) {
    EXPECT_EQ(r.path, "/v1/renew");
    EXPECT_FALSE(r.peer_certificate_der.empty());
    auto body = *base::json::Parse(r.body);
    auto csr = pki::ParseCsrPem(body["csr_pem"].get<std::string>());
    base::json::Json out;
    out["certificate_pem"] = ca_.Issue(csr->public_key_der, {AgentUri("a_agent1")}, 24h * 90);
    return net::ServerResponse::Json(200, base::json::Dump(out));
  };
  ASSERT_TRUE(Ensure(broker).ok());
  EXPECT_NE(*fs::ReadFile(cert_), old_cert);
  EXPECT_EQ(PublicKeyOnDisk(), key_before);
  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/renew");
  // The presented certificate was the old one.
  auto old_leaf = pki::ParseCertificatesPem(old_cert)->front();
  EXPECT_EQ(reqs[1].peer_der, old_leaf.der);

  // A refused renewal leaves the certificate in place, also a 200 without one.
  ASSERT_TRUE(fs::WriteFile(cert_, old_cert, fs::kPublic).ok());
  std::string kept = *fs::ReadFile(cert_);
  broker.answer = [](const net::ServerRequest&) { return net::ServerResponse::Json(200, "{}"); };
  auto st = Ensure(broker);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "certificate renewal rejected: HTTP 200");
  broker.answer = [](const net::ServerRequest&) { return net::ServerResponse::Text(403, "no"); };
  EXPECT_EQ(Ensure(broker).error().Text(), "certificate renewal rejected: HTTP 403");
  EXPECT_EQ(*fs::ReadFile(cert_), kept);
}

TEST_F(IdentityTest, RenewalBoundary) {
  auto key = *pki::PrivateKey::GenerateP256();
  Time now = Time::Now();
  pki::CertInfo c;
  c.not_after = now.Add(std::chrono::seconds(864000));
  EXPECT_TRUE(renewalNeeded(c, now));
  c.not_after = now.Add(std::chrono::seconds(864001));
  EXPECT_FALSE(renewalNeeded(c, now));
}

TEST_F(IdentityTest, CertificateForAnotherAgentIsReplacedWithTheSameKey) {
  TestBroker broker(ca_);
  broker.answer = Approve("a_other", 24h * 30);
  ASSERT_TRUE(Ensure(broker).ok());  // written as received, checked on the next call
  std::string key_before = PublicKeyOnDisk();
  broker.answer = [](const net::ServerRequest&) {
    return net::ServerResponse::Json(202, R"({"request_id":"req-2","state":"pending"})");
  };
  auto st = Ensure(broker);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsAuthorizationPending(st.error()));
  EXPECT_FALSE(fs::Exists(cert_));
  EXPECT_EQ(PublicKeyOnDisk(), key_before);
  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto csr = pki::ParseCsrPem((*base::json::Parse(reqs[1].body))["csr_pem"].get<std::string>());
  EXPECT_EQ(csr->public_key_der, key_before);
}

TEST_F(IdentityTest, RefusalsLeaveNoDamage) {
  TestBroker broker(ca_);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"202 not json", 202, "<html>", "authorization endpoint returned HTTP 202"},
      {"200 without certificate", 200, R"({"state":"approved","certificate_pem":"nothing"})",
       "authorization rejected: HTTP 200 state=approved"},
      {"403", 403, R"({"state":"denied"})", "authorization rejected: HTTP 403 state=denied"},
      {"cut-off body", 200, R"({"state":"approved","certificate_pem":"-----BEGIN CERTIFICATE)",
       "authorization endpoint returned HTTP 200"},
  };
  for (const auto& c : cases) {
    broker.answer = [&](const net::ServerRequest&) {
      return net::ServerResponse::Json(c.status, c.body);
    };
    auto st = Ensure(broker);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    EXPECT_FALSE(fs::Exists(cert_)) << c.name;
  }
  broker.answer = Approve("a_agent1", 24h * 30);
  // Wrong server name and a broker certificate from another CA: transport errors.
  auto wrong_name = Ensure(broker, "a_agent1", "broker.invalid");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_FALSE(fs::Exists(cert_));
  Ca other = Ca::Make("other CA");
  ASSERT_TRUE(fs::WriteFile(ca_file_, other.pem, fs::kPublic).ok());
  auto foreign = Ensure(broker);
  ASSERT_FALSE(foreign.ok());
  EXPECT_FALSE(fs::Exists(cert_));
  // A CA file without certificates and a URL that is not wss.
  ASSERT_TRUE(
      fs::WriteFile(ca_file_, *pki::PrivateKey::GenerateP256()->ToPkcs8Pem(), fs::kPublic).ok());
  EXPECT_EQ(Ensure(broker).error().Text(), "invalid broker CA");
  EXPECT_EQ(EnsureAuthorized("https://x/", "x", "a_agent1", cert_, key_, "", ca_file_, info_)
                .error()
                .Text(),
            "broker URL must use wss");
}

TEST_F(IdentityTest, UnreadableOrForeignKeyIsReplaced) {
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(key_), fs::kPrivate).ok());
  ASSERT_TRUE(
      fs::WriteFile(key_, "garbage that does not unprotect at all......", fs::kPrivate).ok());
  auto key = loadOrCreateKey(key_, "");
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(PublicKeyOnDisk(), key->PublicKeyDer());

  // Protected but not a key: the stored bytes are refused with the format messages.
  ASSERT_TRUE(protectedsecret::Write(key_, "no pem here").ok());
  EXPECT_EQ(loadOrCreateKey(key_, "").error().Text(), "invalid protected identity key");
  ASSERT_TRUE(protectedsecret::Write(key_, pki::EncodePem("PRIVATE KEY", "not der")).ok());
  EXPECT_EQ(loadOrCreateKey(key_, "").error().Text(), "invalid protected ECDSA identity key");

  // A legacy key is taken over once and deleted.
  ASSERT_TRUE(fs::Remove(key_).ok());
  std::string legacy = fs::Join(dir_, "legacy.pem");
  auto legacy_key = *pki::PrivateKey::GenerateP256();
  ASSERT_TRUE(fs::WriteFile(legacy, *legacy_key.ToPkcs8Pem(), fs::kPrivate).ok());
  auto taken = loadOrCreateKey(key_, legacy);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->PublicKeyDer(), legacy_key.PublicKeyDer());
  EXPECT_FALSE(fs::Exists(legacy));
  EXPECT_TRUE(RemoveLegacyKeyAfterValidation(legacy).ok());
  EXPECT_TRUE(RemoveLegacyKeyAfterValidation("").ok());
}

TEST_F(IdentityTest, IdentityMatchingAndEndpoint) {
  pki::CertInfo c;
  c.uri_sans = {"spiffe://elsewhere.example/agent/a_x", AgentUri("a_x")};
  EXPECT_TRUE(certificateMatchesAgent(c, "a_x"));
  EXPECT_FALSE(certificateMatchesAgent(c, "a_y"));
  c.uri_sans = {AgentUri("a_x") + "/more", "https://" + std::string(TrustDomain()) + "/agent/a_x"};
  EXPECT_FALSE(certificateMatchesAgent(c, "a_x"));
  EXPECT_FALSE(certificateMatchesAgent(pki::CertInfo{}, "a_x"));

  auto ep = authorizationURLAndPool("wss://[::1]:8443/v1/agent?tenant=1", ca_file_);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->url, "https://[::1]:8443/v1/authorization/request");
  EXPECT_EQ(authorizationURLAndPool("wss://h/", fs::Join(dir_, "missing"))
                .error()
                .Is(base::ErrorKind::kNotExist),
            true);
}

TEST_F(IdentityTest, WriteAtomicReplacesWhole) {
  std::string path = fs::Join(dir_, "deep/dir/cert.pem");
  ASSERT_TRUE(writeAtomic(path, "one", fs::kPublic).ok());
  ASSERT_TRUE(writeAtomic(path, "two", fs::kPublic).ok());
  EXPECT_EQ(*fs::ReadFile(path), "two");
  EXPECT_FALSE(fs::Exists(path + ".tmp"));
  EXPECT_MODE(fs::Dir(path), 0700);
}

TEST(KeyPaths, ByOperatingSystem) {
  struct Case {
    const char* os;
    const char* watchdog;
    const char* agent;
  } cases[] = {
      {"windows", "watchdog-key.dpapi", "agent-key.dpapi"},
      {"linux", "watchdog-key.root-only", "agent-key.root-only"},
      {"darwin", "watchdog-key.root-only", "agent-key.root-only"},
      {"freebsd", "watchdog-key.root-only", "agent-key.root-only"},
      {"plan9", "watchdog-key.root-only", "agent-key.root-only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdogIdentityKeyPathForOS("/s", c.os),
              fs::Join(fs::Join("/s", "secrets"), c.watchdog))
        << c.os;
    EXPECT_EQ(installedAgentIdentityKeyPathForOS("/s", c.os),
              fs::Join(fs::Join("/s", "secrets"), c.agent))
        << c.os;
  }
}

// The watchdog's recovery identity, enrolled with the agent's certificate as client certificate.
class RecoveryTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    state_ = fs::Join(dir_, "state");
    recovery_cert_ = fs::Join(state_, kRecoveryCertFileName);
    recovery_key_ = watchdogIdentityKeyPathForOS(state_, platform::kOsName);
    agent_key_ = installedAgentIdentityKeyPathForOS(state_, platform::kOsName);
    // The agent's identity as the agent leaves it: a protected key and its certificate.
    auto key = loadOrCreateKey(agent_key_, "");
    ASSERT_TRUE(key.ok()) << key.error().Text();
    ASSERT_TRUE(fs::WriteFile(cert_,
                              ca_.Issue(key->PublicKeyDer(), {AgentUri("a_agent1")}, 24h * 30),
                              fs::kPublic)
                    .ok());
  }
  base::Status Recover(const std::string& url, const std::string& agent = "a_agent1",
                       const std::string& name = "localhost") {
    return EnsureRecovery(url, name, agent, recovery_cert_, recovery_key_, "", ca_file_, cert_,
                          agent_key_);
  }
  // A recovery key and a certificate for it that ends after lifetime.
  void SeedRecovery(std::chrono::nanoseconds lifetime) {
    auto key = loadOrCreateKey(recovery_key_, "");
    ASSERT_TRUE(key.ok()) << key.error().Text();
    ASSERT_TRUE(
        fs::WriteFile(recovery_cert_, ca_.Issue(key->PublicKeyDer(), {}, lifetime), fs::kPublic)
            .ok());
  }
  static std::string PublicKeyOf(const std::string& key_file) {
    auto pem = protectedsecret::Read(key_file);
    return pem.ok() ? pki::PrivateKey::FromPem(*pem)->PublicKeyDer() : "";
  }
  std::string RecoveryPublicKey() { return PublicKeyOf(recovery_key_); }
  // Answers an enrollment with a certificate for the CSR's key.
  std::function<net::ServerResponse(const net::ServerRequest&)> Issue() {
    return [this](const net::ServerRequest& r) {
      auto body = base::json::Parse(r.body);
      auto csr = pki::ParseCsrPem(body.ok() ? (*body)["csr_pem"].get<std::string>() : "");
      if (!csr.ok()) return net::ServerResponse::Text(400, "bad request");
      base::json::Json out;
      out["certificate_pem"] = ca_.Issue(csr->public_key_der, {}, 24h * 90);
      return net::ServerResponse::Json(200, base::json::Dump(out));
    };
  }
  // The URL of a broker that is gone: any connection attempt fails.
  static std::string ClosedBrokerUrl(const Ca& ca) {
    TestBroker gone(ca);
    std::string url = gone.Url();
    gone.server->Stop();
    return url;
  }

  std::string state_, recovery_cert_, recovery_key_, agent_key_;
};

TEST_F(RecoveryTest, KeptWhileValidElseEnrolledWithTheSameKey) {
  struct Case {
    const char* name;
    bool key, cert;  // what is on disk before
    std::chrono::nanoseconds lifetime;
    bool enrolls;
    bool foreign = false;  // the certificate is for another key
  } cases[] = {
      {"11 days left", true, true, 24h * 11, false},
      {"10 days left", true, true, 24h * 10, true},
      {"expired", true, true, -1s, true},
      {"certificate of another key", true, true, 24h * 90, true, true},
      {"certificate deleted, key kept", true, false, 0s, true},
      {"nothing yet", false, false, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(recovery_cert_);
    (void)fs::Remove(recovery_key_);
    if (c.key) SeedRecovery(c.lifetime);
    if (!c.cert) (void)fs::Remove(recovery_cert_);
    if (c.foreign) {
      auto other = *pki::PrivateKey::GenerateP256();
      ASSERT_TRUE(fs::WriteFile(recovery_cert_, ca_.Issue(other.PublicKeyDer(), {}, c.lifetime),
                                fs::kPublic)
                      .ok());
    }
    const std::string key_before = RecoveryPublicKey();
    const std::string cert_before = c.cert ? *fs::ReadFile(recovery_cert_) : "";
    if (!c.enrolls) {
      // Nothing is sent: the broker's address does not answer.
      ASSERT_TRUE(Recover(ClosedBrokerUrl(ca_)).ok());
      EXPECT_EQ(*fs::ReadFile(recovery_cert_), cert_before);
      EXPECT_EQ(RecoveryPublicKey(), key_before);
      continue;
    }
    TestBroker broker(ca_);
    broker.answer = Issue();
    auto st = Recover(broker.Url());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    auto reqs = broker.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/recovery/enroll");
    // The agent's certificate authenticated the request.
    EXPECT_EQ(reqs[0].peer_der, pki::ParseCertificatesPem(*fs::ReadFile(cert_))->front().der);
    auto body = *base::json::Parse(reqs[0].body);
    EXPECT_EQ(body.size(), 1u);
    auto csr = pki::ParseCsrPem(body["csr_pem"].get<std::string>());
    ASSERT_TRUE(csr.ok());
    EXPECT_EQ(csr->common_name, "recovery-a_agent1");
    EXPECT_EQ(csr->public_key_der, RecoveryPublicKey());
    if (c.key) {
      EXPECT_EQ(RecoveryPublicKey(), key_before);
    }
    EXPECT_NE(csr->public_key_der, PublicKeyOf(agent_key_));  // not the agent's key
    EXPECT_NE(*fs::ReadFile(recovery_cert_), cert_before);
    EXPECT_TRUE(LoadPair(recovery_cert_, recovery_key_).ok());
    EXPECT_MODE(recovery_cert_, 0644);
    EXPECT_MODE(recovery_key_, 0600);
    // Now valid for 90 days: the next pass sends nothing.
    ASSERT_TRUE(Recover(broker.Url()).ok());
    EXPECT_EQ(broker.Requests().size(), 1u);
  }
}

TEST_F(RecoveryTest, NoLoadableAgentIdentityNoEnrollment) {
  const std::string agent_cert = *fs::ReadFile(cert_);
  auto foreign_key = *pki::PrivateKey::GenerateP256();
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool not_exist;  // the cause stays recognisable
  } cases[] = {
      {"no agent certificate", [&] { ASSERT_TRUE(fs::Remove(cert_).ok()); }, true},
      {"no agent key", [&] { ASSERT_TRUE(fs::Remove(agent_key_).ok()); }, true},
      {"certificate of another key",
       [&] {
         ASSERT_TRUE(
             fs::WriteFile(cert_,
                           ca_.Issue(foreign_key.PublicKeyDer(), {AgentUri("a_agent1")}, 24h * 30),
                           fs::kPublic)
                 .ok());
       },
       false},
  };
  const std::string agent_key = *fs::ReadFile(agent_key_);
  SeedRecovery(24h * 5);  // stale: enrollment is due
  const std::string stale = *fs::ReadFile(recovery_cert_);
  TestBroker broker(ca_);
  broker.answer = Issue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(cert_, agent_cert, fs::kPublic).ok());
    ASSERT_TRUE(fs::WriteFile(agent_key_, agent_key, fs::kPrivate).ok());
    ASSERT_TRUE(LoadPair(cert_, agent_key_).ok());
    c.damage();
    auto cause = LoadPair(cert_, agent_key_);
    ASSERT_FALSE(cause.ok());
    auto st = Recover(broker.Url());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "main agent identity required for recovery enrollment: " + cause.error().Text());
    EXPECT_EQ(st.error().Is(base::ErrorKind::kNotExist), c.not_exist);
    EXPECT_EQ(*fs::ReadFile(recovery_cert_), stale);
  }
  EXPECT_TRUE(broker.Requests().empty());
}

TEST_F(RecoveryTest, RefusedOrUnusableAnswersLeaveTheCertificateUnchanged) {
  // 10 kB after three white-space bytes: the first 4096 bytes of the body, trimmed, are the
  // white space and 4093 bytes of the text.
  std::string long_text;
  while (long_text.size() < 10000) long_text += "refused-" + std::to_string(long_text.size()) + ";";
  const std::string long_body = "\n  " + long_text;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"200 without a certificate", 200, R"({"certificate_pem":"nothing"})",
       "invalid recovery certificate response"},
      {"200 empty object", 200, "{}", "invalid recovery certificate response"},
      {"200 not json", 200, "-----BEGIN CERTIFICATE-----", "invalid recovery certificate response"},
      {"200 certificate not a text", 200, R"({"certificate_pem":1})",
       "invalid recovery certificate response"},
      {"403 with 10 kB", 403, long_body,
       "recovery enrollment rejected: HTTP 403: " + long_text.substr(0, 4093)},
      {"500 padded", 500, " \t busy \r\n", "recovery enrollment rejected: HTTP 500: busy"},
      {"401 empty", 401, "", "recovery enrollment rejected: HTTP 401: "},
  };
  SeedRecovery(24h * 2);
  const std::string stale = *fs::ReadFile(recovery_cert_);
  const std::string key_before = RecoveryPublicKey();
  TestBroker broker(ca_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker.answer = [&](const net::ServerRequest&) {
      return net::ServerResponse::Text(c.status, c.body);
    };
    auto st = Recover(broker.Url());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(*fs::ReadFile(recovery_cert_), stale);
    EXPECT_EQ(RecoveryPublicKey(), key_before);
  }
}

TEST_F(RecoveryTest, SettingsAndTransportErrors) {
  SeedRecovery(24h);
  const std::string stale = *fs::ReadFile(recovery_cert_);
  TestBroker broker(ca_);
  broker.answer = Issue();
  const std::string no_cert_ca = fs::Join(dir_, "no-cert-ca.pem");
  ASSERT_TRUE(
      fs::WriteFile(no_cert_ca, *pki::PrivateKey::GenerateP256()->ToPkcs8Pem(), fs::kPublic).ok());
  const std::string other_ca = fs::Join(dir_, "other-ca.pem");
  ASSERT_TRUE(fs::WriteFile(other_ca, Ca::Make("other CA").pem, fs::kPublic).ok());
  struct Case {
    const char* name;
    std::string url, ca, server_name;
    std::string error;  // empty: a transport error
  } cases[] = {
      {"https URL", "https://" + broker.server->Address() + "/", ca_file_, "localhost",
       "broker URL must use wss"},
      {"ws URL", "ws://" + broker.server->Address() + "/", ca_file_, "localhost",
       "broker URL must use wss"},
      {"unparsable URL", "wss://[::1", ca_file_, "localhost", "broker URL must use wss"},
      {"CA file without a certificate", broker.Url(), no_cert_ca, "localhost", "invalid broker CA"},
      {"CA checked before the URL", "https://x/", no_cert_ca, "localhost", "invalid broker CA"},
      {"wrong server name", broker.Url(), ca_file_, "broker.invalid", ""},
      {"broker of another CA", broker.Url(), other_ca, "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = EnsureRecovery(c.url, c.server_name, "a_agent1", recovery_cert_, recovery_key_, "",
                             c.ca, cert_, agent_key_);
    ASSERT_FALSE(st.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(st.error().Text().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(*fs::ReadFile(recovery_cert_), stale);
  }
  EXPECT_TRUE(broker.Requests().empty());
  auto missing =
      EnsureRecovery(broker.Url(), "localhost", "a_agent1", recovery_cert_, recovery_key_, "",
                     fs::Join(dir_, "missing.pem"), cert_, agent_key_);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));
}

}  // namespace
}  // namespace zelkaro::agentidentity
