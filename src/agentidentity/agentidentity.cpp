#include "agentidentity/agentidentity.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "fsretry/fsretry.h"
#include "net/https_client.h"
#include "pki/pem.h"
#include "platform/fs.h"
#include "protectedsecret/protectedsecret.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::agentidentity {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
namespace fs = platform::fs;

namespace {
constexpr size_t kMaxAnswerBytes = 131072;
constexpr auto kExchangeTimeout = std::chrono::seconds(20);
constexpr auto kRenewBefore = std::chrono::seconds(864000);  // 10 days
constexpr size_t kMaxRejectionText = 4096;  // of a refused recovery enrollment's answer
constexpr const char* kRecoveryEnrollPath = "/v1/recovery/enroll";

// The leaf of a loaded pair.
Result<pki::CertInfo> Leaf(const net::ClientIdentity& pair) {
  auto certs = pki::ParseCertificatesPem(pair.certificate_chain_pem);
  if (!certs.ok()) return certs.error();
  if (certs->empty()) return Error("no certificate");
  return certs->front();
}

Error KeyFormatError(const Error& e) {
  if (pki::KeyErrorOf(e) == pki::KeyError::kNoPemBlock)
    return Error("invalid protected identity key");
  return Error("invalid protected ECDSA identity key");
}

// Members of the broker's answers (others ignored).
struct Answer {
  std::string RequestID;
  std::string State;
  std::string CertificatePEM;
  template <class V>
  void Fields(V& v) {
    v("request_id", RequestID);
    v("state", State);
    v("certificate_pem", CertificatePEM);
  }
};

// Decodes the first JSON value of at most the first 128 KiB of the body as an object.
Result<Answer> DecodeAnswer(const net::HttpResponse& resp) {
  auto value = base::json::ParseFirstValue(resp.body);
  if (!value.ok()) return value.error();
  Answer a;
  ZK_RETURN_IF_ERROR(base::json::FromJson(*value, a));
  return a;
}

// One POST of a JSON body to the broker: private trust anchors, the expected TLS name, an
// optional client certificate, a 20 s limit and at most 128 KiB of answer.
Result<net::HttpResponse> PostJson(const base::Context& ctx, const BrokerEndpoint& ep,
                                   const std::string& tls_server_name,
                                   const std::optional<net::ClientIdentity>& client,
                                   const base::json::Json& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = ep.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::json::Dump(body);
  req.timeout = kExchangeTimeout;
  req.max_response_bytes = kMaxAnswerBytes;
  return net::HttpsDo(ctx, net::TlsClientConfig{ep.ca_pem, tls_server_name, client}, req);
}

Result<std::string> CsrFor(const pki::PrivateKey& key, const std::string& agentID) {
  return pki::CreateCsrPem(key, agentID);
}

// Windows keeps keys under DPAPI; every other system in root-only files.
std::string SecretsFile(const std::string& state, std::string_view os, std::string_view stem) {
  const std::string name = std::string(stem) + (os == "windows" ? ".dpapi" : ".root-only");
  return fs::Join(fs::Join(state, "secrets"), name);
}
}  // namespace

const char* TrustDomain() { return buildconfig::kIdentityTrustDomain; }

Error AuthorizationPendingError(const std::string& request_id, const std::string& state) {
  Error e(ErrorKind::kAuthorizationPending,
          "agent authorization " + state + " request_id=" + request_id);
  e.SetField("request_id", request_id).SetField("state", state);
  return e;
}

bool IsAuthorizationPending(const Error& err) { return err.Is(ErrorKind::kAuthorizationPending); }

Result<net::ClientIdentity> LoadPair(const std::string& certFile,
                                     const std::string& protectedKeyFile) {
  auto cert_pem = fs::ReadFile(certFile);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = protectedsecret::Read(protectedKeyFile);
  if (!key_pem.ok()) return key_pem.error();
  net::ClientIdentity pair(std::move(*cert_pem), std::move(*key_pem));
  auto certs = pki::ParseCertificatesPem(pair.certificate_chain_pem);
  if (!certs.ok()) return certs.error();
  if (certs->empty()) return Error("tls: failed to find any PEM data in certificate input");
  auto key = pki::PrivateKey::FromPem(pair.private_key_pem, false);
  if (!key.ok()) return Error("tls: failed to parse private key");
  if (!pki::KeyMatchesCertificate(*key, certs->front())) {
    return Error("tls: private key does not match public key");
  }
  return pair;
}

Status RemoveLegacyKeyAfterValidation(const std::string& legacyKeyFile) {
  if (legacyKeyFile.empty()) return base::Ok();
  const std::string path = std::filesystem::path(legacyKeyFile).lexically_normal().string();
  if (auto info = fs::Lstat(path); !info.ok() && info.error().Is(ErrorKind::kNotExist)) {
    return base::Ok();
  }
  return fs::Remove(path);
}

std::string watchdogIdentityKeyPathForOS(const std::string& state, std::string_view os) {
  return SecretsFile(state, os, "watchdog-key");
}

std::string installedAgentIdentityKeyPathForOS(const std::string& state, std::string_view os) {
  return SecretsFile(state, os, "agent-key");
}

Result<pki::PrivateKey> loadOrCreateKey(const std::string& protectedKeyFile,
                                        const std::string& legacyKeyFile) {
  auto bytes = protectedsecret::Read(protectedKeyFile);
  if (!bytes.ok() && !legacyKeyFile.empty()) {
    auto legacy = fs::ReadFile(legacyKeyFile);
    if (legacy.ok()) {
      if (auto st = protectedsecret::Write(protectedKeyFile, *legacy); !st.ok()) {
        base::Wipe(*legacy);
        return st.error();
      }
      auto back = protectedsecret::Read(protectedKeyFile);
      bool same = back.ok() && *back == *legacy;
      base::Wipe(*legacy);
      if (!same) {
        if (back.ok()) base::Wipe(*back);
        return Error("protected legacy identity key verification failed");
      }
      if (auto st = fs::Remove(legacyKeyFile); !st.ok() && !st.error().Is(ErrorKind::kNotExist)) {
        base::Wipe(*back);
        return Error::Wrap("remove migrated legacy identity key", st.error());
      }
      bytes = std::move(back);
    }
  }
  if (bytes.ok()) {
    auto key = pki::PrivateKey::FromPem(*bytes, true);
    base::Wipe(*bytes);
    if (!key.ok()) return KeyFormatError(key.error());
    return key;
  }
  auto key = pki::PrivateKey::GenerateP256();
  if (!key.ok()) return key.error();
  auto pem = key->ToPkcs8Pem();
  if (!pem.ok()) return pem.error();
  auto st = protectedsecret::Write(protectedKeyFile, *pem);
  base::Wipe(*pem);
  if (!st.ok()) return st.error();
  auto back = protectedsecret::Read(protectedKeyFile);
  if (!back.ok() || back->empty()) return Error("protected identity key verification failed");
  base::Wipe(*back);
  if (!legacyKeyFile.empty()) (void)fs::Remove(legacyKeyFile);
  return key;
}

std::string authorizationDigest(const std::string& agentID, const AuthorizationInfo& info,
                                const std::string& fingerprint) {
  std::string text = agentID + "\n" + info.MachineName + "\n" + fingerprint + "\n" +
                     info.AgentVersion + "\n" + info.MSIVersion + "\n" + info.OSVersion + "\n" +
                     info.Architecture;
  auto d = base::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool certificateMatchesAgent(const pki::CertInfo& cert, const std::string& agentID) {
  for (const auto& uri : cert.uri_sans) {
    auto u = base::ParseUrl(uri);
    if (!u.ok()) continue;
    if (u->scheme == "spiffe" && u->host == TrustDomain() &&
        u->EscapedPath() == "/agent/" + agentID) {
      return true;
    }
  }
  return false;
}

bool renewalNeeded(const pki::CertInfo& cert, base::Time now) {
  return cert.not_after <= now.Add(kRenewBefore);
}

Result<std::string> brokerHttpsURL(const std::string& brokerURL, const std::string& path) {
  auto u = base::ParseUrl(brokerURL);
  if (!u.ok() || u->scheme != "wss") return Error("broker URL must use wss");
  u->scheme = "https";
  u->raw_query.clear();
  u->fragment.clear();
  u->path = path;
  return u->String();
}

Result<std::string> readBrokerCA(const std::string& caFile) {
  auto ca = fs::ReadFile(caFile);
  if (!ca.ok()) return ca.error();
  if (net::CountPemCertificates(*ca) == 0) return Error("invalid broker CA");
  return ca;
}

Result<BrokerEndpoint> authorizationURLAndPool(const std::string& brokerURL,
                                               const std::string& caFile, const std::string& path) {
  auto url = brokerHttpsURL(brokerURL, path);
  if (!url.ok()) return url.error();
  auto ca = readBrokerCA(caFile);
  if (!ca.ok()) return ca.error();
  return BrokerEndpoint{std::move(*url), std::move(*ca)};
}

Status writeAtomic(const std::string& path, std::string_view data, fs::Access access) {
  ZK_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(path), fs::kPrivate));
  const std::string tmp = path + ".tmp";
  ZK_RETURN_IF_ERROR(fs::WriteFileSync(tmp, data, access));
  auto rename = [&] { return fs::Rename(tmp, path); };
  auto st = fsretry::Do("replace enrolled identity file", rename);
  if (st.ok()) return st;
  (void)fs::Remove(path);
  return fsretry::Do("replace enrolled identity file", rename);
}

Status renewProtected(const std::string& brokerURL, const std::string& tlsServerName,
                      const std::string& agentID, const std::string& certFile,
                      const std::string& protectedKeyFile, const std::string& caFile,
                      const net::ClientIdentity& current, const base::Context& ctx) {
  auto key_pem = protectedsecret::Read(protectedKeyFile);
  if (!key_pem.ok()) return key_pem.error();
  auto block = pki::DecodePemBlock(*key_pem);
  if (!block) {
    base::Wipe(*key_pem);
    return Error("invalid protected identity key");
  }
  base::Wipe(block->bytes);
  auto key = pki::PrivateKey::FromPem(*key_pem, false);
  base::Wipe(*key_pem);
  if (!key.ok()) return key.error();
  if (!key->IsEcdsa()) return Error("invalid protected ECDSA identity key");
  auto csr = CsrFor(*key, agentID);
  if (!csr.ok()) return csr.error();
  auto ep = authorizationURLAndPool(brokerURL, caFile, "/v1/renew");
  if (!ep.ok()) return ep.error();

  base::json::Json body = base::json::Json::object();
  body["csr_pem"] = *csr;
  auto resp = PostJson(ctx, *ep, tlsServerName, current, body);
  if (!resp.ok()) return resp.error();
  auto rejected = [&] {
    return Error("certificate renewal rejected: HTTP " + std::to_string(resp->status));
  };
  if (resp->status != 200) return rejected();
  auto answer = DecodeAnswer(*resp);
  // An answer without a certificate would replace a working certificate with nothing.
  if (!answer.ok() || answer->CertificatePEM.find("BEGIN CERTIFICATE") == std::string::npos) {
    return rejected();
  }
  return writeAtomic(certFile, answer->CertificatePEM, fs::kPublic);
}

Status EnsureAuthorized(const std::string& brokerURL, const std::string& tlsServerName,
                        const std::string& agentID, const std::string& certFile,
                        const std::string& protectedKeyFile, const std::string& legacyKeyFile,
                        const std::string& caFile, const AuthorizationInfo& info,
                        const base::Context& ctx) {
  auto pair = LoadPair(certFile, protectedKeyFile);
  if (!pair.ok() && !legacyKeyFile.empty() && fs::Exists(certFile)) {
    if (loadOrCreateKey(protectedKeyFile, legacyKeyFile).ok())
      pair = LoadPair(certFile, protectedKeyFile);
  }
  if (pair.ok()) {
    auto leaf = Leaf(*pair);
    if (leaf.ok()) {
      if (!certificateMatchesAgent(*leaf, agentID)) {
        (void)fs::Remove(certFile);
      } else if (!renewalNeeded(*leaf, base::Time::Now())) {
        return base::Ok();
      } else {
        return renewProtected(brokerURL, tlsServerName, agentID, certFile, protectedKeyFile, caFile,
                              *pair, ctx);
      }
    }
  }

  // Enrollment.
  auto key = loadOrCreateKey(protectedKeyFile, legacyKeyFile);
  if (!key.ok()) return key.error();
  auto csr = CsrFor(*key, agentID);
  if (!csr.ok()) return csr.error();
  std::string fingerprint = base::Sha256Hex(key->PublicKeyDer());
  std::string digest = authorizationDigest(agentID, info, fingerprint);
  auto signature = key->SignDigest(digest);
  if (!signature.ok()) return signature.error();

  base::json::Json body = base::json::Json::object();  // members in ascending order
  body["agent_id"] = agentID;
  body["agent_version"] = info.AgentVersion;
  body["architecture"] = info.Architecture;
  body["csr_pem"] = *csr;
  body["machine_name"] = info.MachineName;
  body["msi_version"] = info.MSIVersion;
  body["os_version"] = info.OSVersion;
  body["proof_base64"] = base::Base64Encode(*signature);

  auto ep = authorizationURLAndPool(brokerURL, caFile);
  if (!ep.ok()) return ep.error();
  auto resp = PostJson(ctx, *ep, tlsServerName, std::nullopt, body);
  if (!resp.ok()) return resp.error();
  auto answer = DecodeAnswer(*resp);
  if (!answer.ok()) {
    return Error("authorization endpoint returned HTTP " + std::to_string(resp->status));
  }
  if (resp->status == 202) return AuthorizationPendingError(answer->RequestID, answer->State);
  if (resp->status == 200 &&
      answer->CertificatePEM.find("BEGIN CERTIFICATE") != std::string::npos) {
    return writeAtomic(certFile, answer->CertificatePEM, fs::kPublic);
  }
  return Error("authorization rejected: HTTP " + std::to_string(resp->status) +
               " state=" + answer->State);
}

Status EnsureRecovery(const std::string& brokerURL, const std::string& tlsServerName,
                      const std::string& agentID, const std::string& recoveryCertFile,
                      const std::string& recoveryKeyFile, const std::string& legacyRecoveryKey,
                      const std::string& caFile, const std::string& agentCertFile,
                      const std::string& agentKeyFile, const base::Context& ctx) {
  // A recovery certificate with more than 10 days left is kept without any network traffic.
  if (auto current = LoadPair(recoveryCertFile, recoveryKeyFile); current.ok()) {
    auto leaf = Leaf(*current);
    if (leaf.ok() && !renewalNeeded(*leaf, base::Time::Now())) return base::Ok();
  }
  // The request is authenticated with the agent's identity: without it there is no enrollment.
  auto agent = LoadPair(agentCertFile, agentKeyFile);
  if (!agent.ok()) {
    return Error::Wrap("main agent identity required for recovery enrollment", agent.error());
  }
  // A renewal reuses the existing recovery key.
  auto key = loadOrCreateKey(recoveryKeyFile, legacyRecoveryKey);
  if (!key.ok()) return key.error();
  auto csr = CsrFor(*key, "recovery-" + agentID);
  if (!csr.ok()) return csr.error();
  auto ca = readBrokerCA(caFile);
  if (!ca.ok()) return ca.error();
  auto url = brokerHttpsURL(brokerURL, kRecoveryEnrollPath);
  if (!url.ok()) return url.error();

  base::json::Json body = base::json::Json::object();
  body["csr_pem"] = *csr;
  auto resp = PostJson(ctx, BrokerEndpoint{std::move(*url), std::move(*ca)}, tlsServerName,
                       std::move(*agent), body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    std::string_view text(resp->body);
    text = text.substr(0, kMaxRejectionText);
    return Error("recovery enrollment rejected: HTTP " + std::to_string(resp->status) + ": " +
                 base::TrimSpace(text));
  }
  auto answer = DecodeAnswer(*resp);
  if (!answer.ok() || answer->CertificatePEM.find("BEGIN CERTIFICATE") == std::string::npos) {
    return Error("invalid recovery certificate response");
  }
  return writeAtomic(recoveryCertFile, answer->CertificatePEM, fs::kPublic);
}

}  // namespace zelkaro::agentidentity
