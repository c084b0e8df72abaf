#include "test_agent.h"

#include <chrono>

#include "base/encoding.h"
#include "base/strings.h"
#include "ids/ids.h"
#include "pki/x509.h"

namespace zelkaro::devbroker::testing {

namespace json = base::json;
using json::Json;

TestAgent TestAgent::Create(const std::string& agent_id) {
  TestAgent a;
  a.id = agent_id;
  a.key = std::move(pki::PrivateKey::GenerateP256()).value();
  return a;
}

Json TestAgent::AuthorizationBody(const pki::PrivateKey* proof_key,
                                  const std::string& csr_name) const {
  const std::string csr = *pki::CreateCsrPem(key, csr_name.empty() ? id : csr_name);
  const std::string fingerprint = base::Sha256Hex(key.PublicKeyDer());
  const std::string text =
      base::Join({id, machine_name, fingerprint, "0.9.0", "0.9.0", "Linux 6.1.0", "amd64"}, "\n");
  auto d = base::Sha256(text);
  const std::string digest(reinterpret_cast<const char*>(d.data()), d.size());
  const std::string proof = *(proof_key ? proof_key : &key)->SignDigest(digest);
  return Json{{"agent_id", id},
              {"agent_version", "0.9.0"},
              {"architecture", "amd64"},
              {"csr_pem", csr},
              {"machine_name", machine_name},
              {"msi_version", "0.9.0"},
              {"os_version", "Linux 6.1.0"},
              {"proof_base64", base::Base64Encode(proof)}};
}

std::string TestAgent::KeyPem() const { return *key.ToPkcs8Pem(); }

net::TlsClientConfig TestAgent::Tls(const std::string& ca_pem, bool with_cert) const {
  net::TlsClientConfig tls;
  tls.ca_pem = ca_pem;
  tls.server_name = "localhost";
  if (with_cert) tls.client = net::ClientIdentity(cert_pem, KeyPem());
  return tls;
}

base::Result<net::HttpResponse> TestAgent::Authorize(const std::string& address,
                                                     const std::string& ca_pem,
                                                     const Json& body) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = "https://" + address + "/v1/authorization/request";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(body);
  return net::HttpsDo(base::Context::Background(), Tls(ca_pem, false), req);
}

base::Status TestAgent::Enroll(const std::string& address, const std::string& ca_pem) {
  ZK_ASSIGN_OR_RETURN(auto res, Authorize(address, ca_pem, AuthorizationBody()));
  auto body = json::Parse(res.body);
  if (res.status != 200 || !body.ok() || !(*body)["certificate_pem"].is_string()) {
    return base::Error("enroll: HTTP " + std::to_string(res.status) + " " + res.body);
  }
  cert_pem = (*body)["certificate_pem"].get<std::string>();
  return base::Ok();
}

base::Result<std::unique_ptr<net::WsConnection>> TestAgent::Dial(const std::string& address,
                                                                 const std::string& ca_pem) const {
  net::WsDialOptions o;
  o.tls = Tls(ca_pem, !cert_pem.empty());
  return net::WsConnection::Dial(base::Context::Background(), "wss://" + address + "/v1/agent", o);
}

wire::Hello TestAgent::Hello(const std::string& hello_agent_id) const {
  wire::Hello h;
  h.Type = wire::kTypeHello;
  h.MessageID = ids::New("m_");
  h.BootstrapVersion = 1;
  h.Agent.ID = hello_agent_id.empty() ? id : hello_agent_id;
  h.Agent.MachineName = machine_name;
  h.Agent.Version = "0.9.0";
  h.Agent.Build = "unavailable";
  h.Agent.OS = "linux";
  h.Agent.OSVersion = "Linux 6.1.0";
  h.Agent.Architecture = "amd64";
  h.Agent.InstallMode = "portable";
  h.Agent.CredentialPublicKey = "test-public-key";
  h.SupportedMessageVersions = {1};
  h.Capabilities = wire::AgentCapabilitiesForOS("linux");
  h.ConnectionNonce = ids::New("n_");
  return h;
}

namespace {

// Sends hello on conn and reads the accept.
base::Result<wire::Accept> Greet(net::WsConnection& conn, const wire::Hello& hello) {
  ZK_RETURN_IF_ERROR(conn.WriteText(json::Marshal(hello)));
  conn.SetReadDeadline(net::WsConnection::Clock::now() + std::chrono::seconds(10));
  ZK_ASSIGN_OR_RETURN(auto msg, conn.Read());
  conn.SetReadDeadline(net::WsConnection::Clock::time_point::max());
  wire::Accept accept;
  ZK_RETURN_IF_ERROR(json::Unmarshal(msg.data, accept));
  if (accept.Type != wire::kTypeAccept) return base::Error("no accept: " + msg.data);
  return accept;
}

}  // namespace

base::Result<std::unique_ptr<net::WsConnection>> TestAgent::Connect(
    const std::string& address, const std::string& ca_pem) const {
  ZK_ASSIGN_OR_RETURN(auto conn, Dial(address, ca_pem));
  ZK_RETURN_IF_ERROR(Greet(*conn, Hello()));
  return conn;
}

base::Status TestAgent::EnrollRecovery(const std::string& address, const std::string& ca_pem) {
  ZK_ASSIGN_OR_RETURN(recovery_key, pki::PrivateKey::GenerateP256());
  ZK_ASSIGN_OR_RETURN(std::string csr, pki::CreateCsrPem(recovery_key, "recovery-" + id));
  net::HttpRequest req;
  req.method = "POST";
  req.url = "https://" + address + "/v1/recovery/enroll";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(Json{{"csr_pem", csr}});
  ZK_ASSIGN_OR_RETURN(auto res, net::HttpsDo(base::Context::Background(), Tls(ca_pem, true), req));
  auto body = json::Parse(res.body);
  if (res.status != 200 || !body.ok() || !(*body)["certificate_pem"].is_string()) {
    return base::Error("recovery enroll: HTTP " + std::to_string(res.status) + " " + res.body);
  }
  recovery_cert_pem = (*body)["certificate_pem"].get<std::string>();
  return base::Ok();
}

base::Result<std::unique_ptr<net::WsConnection>> TestAgent::DialRecovery(const std::string& address,
                                                                         const std::string& ca_pem,
                                                                         Identity identity) const {
  net::WsDialOptions o;
  o.tls = Tls(ca_pem, identity == Identity::kAgent);
  if (identity == Identity::kRecovery) {
    o.tls.client = net::ClientIdentity(recovery_cert_pem, *recovery_key.ToPkcs8Pem());
  }
  return net::WsConnection::Dial(base::Context::Background(), "wss://" + address + "/v1/recovery",
                                 o);
}

wire::Hello TestAgent::WatchdogHello(const std::string& hello_agent_id) const {
  wire::Hello h = Hello(hello_agent_id);
  h.Agent.Build = "watchdog";
  h.Agent.InstallMode = "service";
  h.Agent.CredentialPublicKey.clear();
  h.Capabilities = wire::WatchdogCapabilities();
  return h;
}

base::Result<std::unique_ptr<net::WsConnection>> TestAgent::ConnectRecovery(
    const std::string& address, const std::string& ca_pem, wire::Accept* accept,
    const wire::Hello* hello) const {
  ZK_ASSIGN_OR_RETURN(auto conn, DialRecovery(address, ca_pem));
  ZK_ASSIGN_OR_RETURN(wire::Accept a, Greet(*conn, hello ? *hello : WatchdogHello()));
  if (accept != nullptr) *accept = a;
  return conn;
}

}  // namespace zelkaro::devbroker::testing
