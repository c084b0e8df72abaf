// Enrollment with operator approval, renewal and identity changes, with the real agent and the
// development broker over TLS.
#include <gtest/gtest.h>

#include "pki/x509.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {
namespace fs = platform::fs;

std::string CertKey(const std::string& cert_path) {
  auto pem = fs::ReadFile(cert_path);
  if (!pem.ok()) return "";
  auto certs = pki::ParseCertificatesPem(*pem);
  return certs.ok() && !certs->empty() ? certs->front().public_key_der : "";
}

std::string CertUri(const std::string& cert_path) {
  auto certs = pki::ParseCertificatesPem(*fs::ReadFile(cert_path));
  return certs->front().uri_sans.empty() ? "" : certs->front().uri_sans.front();
}

// The request id of the first pending request of agent_id ("<id> agent_id=<agent> ...").
std::string PendingRequest(Broker& broker, const std::string& agent_id) {
  auto r = broker.Cli("pending", {});
  for (const auto& line : std::vector<std::string>{r.out}) {
    size_t at = line.find(" agent_id=" + agent_id);
    if (at == std::string::npos) continue;
    size_t start = line.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return line.substr(start, at - start);
  }
  return "";
}

TEST(IdentityTest, ApprovalRenewalAndIdentityChange) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"));
  Agent agent(tmp.Sub("agent"), "a_it_identity", broker);
  std::string cert = agent.StateDir() + "/cert.pem";

  // A new agent waits for the operator; the request is listed as pending.
  Proc& p = agent.Start();
  ASSERT_NE(
      p.WaitFor("awaiting operator authorization broker=\"" + broker.Url() + "\" request_id=\"req_",
                30s),
      std::string::npos)
      << p.Output();
  EXPECT_NE(p.Output().find("state=\"pending\""), std::string::npos);
  EXPECT_FALSE(fs::Exists(cert));
  std::string request = PendingRequest(broker, "a_it_identity");
  ASSERT_FALSE(request.empty()) << broker.Cli("pending", {}).out;
  // The agent asks again on every pass, with the same request.
  ASSERT_NE(p.WaitFor("awaiting operator authorization", 10s,
                      p.WaitFor("awaiting operator authorization")),
            std::string::npos);
  EXPECT_EQ(PendingRequest(broker, "a_it_identity"), request);

  auto approved = broker.Cli("approve", {request});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  ASSERT_NE(
      p.WaitFor(
          "identity initialized agent_id=\"a_it_identity\" secure_storage=linux_root_only_aesgcm",
          30s),
      std::string::npos)
      << p.Output();
  ASSERT_TRUE(fs::Exists(cert));
  EXPECT_EQ(fs::Stat(cert)->mode, 0644);
  EXPECT_EQ(CertUri(cert), "spiffe://zelkaro.net/agent/a_it_identity");
  std::string key_file = agent.StateDir() + "/secrets/agent-key.root-only";
  EXPECT_EQ(fs::Stat(key_file)->mode, 0600);
  EXPECT_EQ(fs::Stat(agent.StateDir() + "/secrets")->mode, 0700);
  ASSERT_NE(p.WaitFor("connected operating_mode=\"normal\"", 30s), std::string::npos) << p.Output();
  agent.Kill();

  // A second start makes no authorization request.
  size_t requests_before = broker.proc().Count("authorization request");
  std::string first_cert = *fs::ReadFile(cert);
  Proc& again = agent.Start();
  ASSERT_NE(again.WaitFor("connected operating_mode=", 30s), std::string::npos) << again.Output();
  EXPECT_EQ(again.Output().find("awaiting operator authorization"), std::string::npos);
  EXPECT_EQ(broker.proc().Count("authorization request"), requests_before);
  EXPECT_EQ(*fs::ReadFile(cert), first_cert);
  agent.Kill();

  // A certificate for another agent id is dropped; the new request uses the unchanged key.
  std::string key_before = CertKey(cert);
  Proc& other = agent.Start({"-id", "a_it_other"});
  ASSERT_NE(other.WaitFor("awaiting operator authorization", 30s), std::string::npos)
      << other.Output();
  EXPECT_FALSE(fs::Exists(cert));
  std::string other_request = PendingRequest(broker, "a_it_other");
  ASSERT_FALSE(other_request.empty());
  ASSERT_EQ(broker.Cli("approve", {other_request}).exit_code, 0);
  ASSERT_NE(other.WaitFor("identity initialized agent_id=\"a_it_other\"", 30s), std::string::npos);
  EXPECT_EQ(CertKey(cert), key_before);
  EXPECT_EQ(CertUri(cert), "spiffe://zelkaro.net/agent/a_it_other");
  agent.Kill();

  // Nothing secret in the logs.
  std::string logs = *fs::ReadFile(agent.StateDir() + "/agent.log") + broker.proc().Output();
  EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(logs.find(*fs::ReadFile(broker.dir() + "/admin-token")), std::string::npos);
}

TEST(IdentityTest, CertificateNearItsEndIsRenewedWithTheSameKey) {
  TempDir tmp;
  // Certificates that live exactly 10 days are due for renewal at once.
  Broker broker(tmp.Sub("broker"), {"--auto-approve", "--cert-lifetime", "240h"});
  Agent agent(tmp.Sub("agent"), "a_it_renew", broker);
  std::string cert = agent.StateDir() + "/cert.pem";
  Proc& p = agent.Start();
  ASSERT_NE(p.WaitFor("connected operating_mode=", 30s), std::string::npos) << p.Output();
  agent.Kill();
  std::string issued = *fs::ReadFile(cert);
  std::string key = CertKey(cert);
  size_t renewals = broker.proc().Count("renew");

  Proc& again = agent.Start();
  ASSERT_NE(again.WaitFor("connected operating_mode=", 30s), std::string::npos) << again.Output();
  agent.Kill();
  EXPECT_GT(broker.proc().Count("renew"), renewals) << broker.proc().Output();
  EXPECT_NE(*fs::ReadFile(cert), issued);
  EXPECT_EQ(CertKey(cert), key);
  EXPECT_EQ(again.Output().find("awaiting operator authorization"), std::string::npos);
}

TEST(IdentityTest, BrokerFromAnotherCaIsRefused) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Broker other(tmp.Sub("other"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_foreign", broker);
  // Trust the other broker's CA only.
  ASSERT_TRUE(fs::WriteFile(agent.CaPath(), *fs::ReadFile(other.CaFile()), fs::kPublic).ok());
  Proc& p = agent.Start();
  ASSERT_NE(p.WaitFor("identity initialization failed broker=", 30s), std::string::npos)
      << p.Output();
  // It keeps trying, writes no certificate, and keeps running.
  ASSERT_NE(
      p.WaitFor("identity initialization failed", 10s, p.WaitFor("identity initialization failed")),
      std::string::npos);
  EXPECT_FALSE(fs::Exists(agent.StateDir() + "/cert.pem"));
  EXPECT_FALSE(p.Exited());

  agent.Kill();

  // With a valid certificate on disk, a CA file that holds only a private key ends start-up.
  ASSERT_TRUE(fs::WriteFile(agent.CaPath(), *fs::ReadFile(broker.CaFile()), fs::kPublic).ok());
  Proc& ok = agent.Start();
  ASSERT_NE(ok.WaitFor("connected operating_mode=", 30s), std::string::npos) << ok.Output();
  agent.Kill();
  ASSERT_TRUE(
      fs::WriteFile(agent.CaPath(), *fs::ReadFile(broker.dir() + "/ca-key.pem"), fs::kPublic).ok());
  Proc& bad = agent.Start();
  ASSERT_TRUE(bad.WaitExit(30s)) << bad.Output();
  EXPECT_EQ(bad.ExitCode(), 1);
  EXPECT_NE(bad.Output().find("invalid CA PEM"), std::string::npos) << bad.Output();
}

}  // namespace
}  // namespace zelkaro::itest
