#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker_impl.h"
#include "ids/ids.h"
#include "pki/x509.h"
#include "zelkaro/buildconfig.h"

namespace zelkaro::devbroker {
namespace {

namespace json = base::json;
using base::Quote;
using base::Time;
using detail::ErrorReply;
using detail::IssuedEntry;
using detail::kApproved;
using detail::kDenied;
using detail::kPending;
using detail::Reply;
using detail::RequestRecord;
using json::Json;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kClockSkew = std::chrono::minutes(5);  // issued certificates start this early

// Request body of /v1/authorization/request.
struct AuthorizationBody {
  std::string AgentID, AgentVersion, Architecture, CsrPem, MachineName, MSIVersion, OSVersion,
      ProofBase64;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("agent_version", AgentVersion);
    v("architecture", Architecture);
    v("csr_pem", CsrPem);
    v("machine_name", MachineName);
    v("msi_version", MSIVersion);
    v("os_version", OSVersion);
    v("proof_base64", ProofBase64);
  }
};

constexpr size_t kRecoveryEnrollBodyLimit = 64 << 10;

// Request body of /v1/recovery/enroll and of /v1/renew.
struct RenewBody {
  std::string CsrPem;
  template <class V>
  void Fields(V& v) {
    v("csr_pem", CsrPem);
  }
};

// SHA-256 of the seven values that the agent signs in its authorization proof.
std::string AuthorizationDigest(const AuthorizationBody& b, const std::string& fingerprint) {
  const std::string text = base::Join({b.AgentID, b.MachineName, fingerprint, b.AgentVersion,
                                       b.MSIVersion, b.OSVersion, b.Architecture},
                                      "\n");
  auto d = base::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The first agent identifier that id_of finds in the URI names of the request's client
// certificate (verified against the broker CA by the server), or empty.
std::string IdFromPeer(const ServerRequest& r, std::string (*id_of)(std::string_view)) {
  if (r.peer_certificate_der.empty()) return {};
  auto cert = pki::ParseCertificateDer(r.peer_certificate_der);
  if (!cert.ok()) return {};
  for (const auto& uri : cert->uri_sans) {
    std::string id = id_of(uri);
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace

std::string Broker::Impl::AgentFromPeer(const ServerRequest& r) const {
  return IdFromPeer(r, AgentIdFromUri);
}

std::string Broker::Impl::RecoveryFromPeer(const ServerRequest& r) const {
  return IdFromPeer(r, RecoveryIdFromUri);
}

base::Result<IssuedEntry> Broker::Impl::IssueCertificate(const std::string& agent_id,
                                                         const std::string& common_name,
                                                         const std::string& uri,
                                                         const std::string& public_key_der,
                                                         const std::string& reason) {
  const Time now = Time::Now();
  pki::IssueOptions o;
  o.common_name = common_name;
  o.uris = {uri};
  o.not_before = now.Add(-kClockSkew);
  // Whole seconds, as the certificate holds it, so the records show the certificate's end.
  o.not_after = Time::FromUnix(now.Add(opts_.cert_lifetime).UnixSeconds());
  o.client_auth = true;
  std::lock_guard<std::mutex> lock(mu_);
  ZK_ASSIGN_OR_RETURN(std::string pem, pki::IssueCertificatePem(material_.ca_pem, material_.ca_key,
                                                                public_key_der, o));
  IssuedEntry e{now, agent_id, reason, base::Sha256Hex(public_key_der), o.not_after, pem};
  AppendIssuedLocked(e);
  Log("certificate issued agent_id=" + Quote(agent_id) + " reason=" + reason +
      " fingerprint=" + e.Fingerprint + " not_after=" + o.not_after.Format());
  return e;
}

base::Result<std::string> Broker::Impl::IssueAgentCertificate(const std::string& agent_id,
                                                              const std::string& public_key_der,
                                                              const std::string& reason) {
  ZK_ASSIGN_OR_RETURN(
      IssuedEntry e, IssueCertificate(agent_id, agent_id,
                                      std::string("spiffe://") + buildconfig::kIdentityTrustDomain +
                                          "/agent/" + agent_id,
                                      public_key_der, reason));
  return std::move(e.CertificatePem);
}

ServerResponse Broker::Impl::HandleAuthorization(const ServerRequest& r) {
  auto reject = [&](const std::string& why) {
    Log("authorization request rejected remote=" + r.remote_address + ": " + why);
    return Reply(400, Json{{"state", "rejected"}});
  };
  AuthorizationBody body;
  if (auto st = json::Unmarshal(r.body, body); !st.ok()) return reject(st.error().Text());
  if (!ValidAgentId(body.AgentID)) return reject("invalid agent_id " + Quote(body.AgentID));
  auto csr = pki::ParseCsrPem(body.CsrPem);
  if (!csr.ok()) return reject("certificate request: " + csr.error().Text());
  if (csr->common_name != body.AgentID) {
    return reject("certificate request names " + Quote(csr->common_name) + ", not agent_id " +
                  Quote(body.AgentID));
  }
  const std::string fingerprint = base::Sha256Hex(csr->public_key_der);
  auto proof = base::Base64Decode(body.ProofBase64);
  if (!proof.ok()) return reject("proof: " + proof.error().Text());
  if (auto st = pki::VerifyDigestSignature(csr->public_key_der,
                                           AuthorizationDigest(body, fingerprint), *proof);
      !st.ok()) {
    return reject("proof: " + st.error().Text());
  }

  RequestRecord rec;
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    RequestRecord* found = nullptr;
    for (auto& [id, candidate] : requests_) {
      if (candidate.AgentID == body.AgentID && candidate.Fingerprint == fingerprint) {
        found = &candidate;
      }
    }
    const Time now = Time::Now();
    if (found == nullptr) {
      RequestRecord n;
      n.ID = ids::New("req_");
      n.AgentID = body.AgentID;
      n.Fingerprint = fingerprint;
      n.State = opts_.auto_approve ? kApproved : kPending;
      n.Created = now;
      found = &(requests_[n.ID] = std::move(n));
      created = true;
    }
    found->MachineName = body.MachineName;
    found->AgentVersion = body.AgentVersion;
    found->MSIVersion = body.MSIVersion;
    found->OSVersion = body.OSVersion;
    found->Architecture = body.Architecture;
    found->Updated = now;
    SaveRequestLocked(*found);
    rec = *found;
  }
  Log(std::string(created ? "authorization request new" : "authorization request") +
      " request_id=" + rec.ID + " agent_id=" + Quote(rec.AgentID) + " machine_name=" +
      Quote(rec.MachineName) + " state=" + rec.State + " fingerprint=" + fingerprint);
  if (rec.State == kPending) return Reply(202, Json{{"request_id", rec.ID}, {"state", kPending}});
  if (rec.State != kApproved) return Reply(403, Json{{"request_id", rec.ID}, {"state", kDenied}});
  auto cert = IssueAgentCertificate(rec.AgentID, csr->public_key_der, "authorization");
  if (!cert.ok()) {
    Log("error: issuing certificate: " + cert.error().Text());
    return ErrorReply(500, "certificate could not be issued");
  }
  return Reply(200, Json{{"request_id", rec.ID}, {"state", kApproved}, {"certificate_pem", *cert}});
}

ServerResponse Broker::Impl::HandleRenew(const ServerRequest& r) {
  auto refuse = [&](int status, const std::string& why) {
    Log("renewal refused remote=" + r.remote_address + ": " + why);
    return ErrorReply(status, why);
  };
  if (r.peer_certificate_der.empty()) return refuse(401, "client certificate required");
  auto cert = pki::ParseCertificateDer(r.peer_certificate_der);
  if (!cert.ok()) return refuse(401, "client certificate unreadable");
  const std::string agent_id = AgentFromPeer(r);
  if (agent_id.empty()) return refuse(403, "client certificate names no agent");
  RenewBody body;
  if (auto st = json::Unmarshal(r.body, body); !st.ok()) return refuse(400, st.error().Text());
  auto csr = pki::ParseCsrPem(body.CsrPem);
  if (!csr.ok()) return refuse(400, "certificate request: " + csr.error().Text());
  if (csr->public_key_der != cert->public_key_der) {
    return refuse(403, "the request's key differs from the client certificate's");
  }
  auto pem = IssueAgentCertificate(agent_id, csr->public_key_der, "renewal");
  if (!pem.ok()) {
    Log("error: issuing certificate: " + pem.error().Text());
    return ErrorReply(500, "certificate could not be issued");
  }
  return Reply(200, Json{{"certificate_pem", *pem}});
}

ServerResponse Broker::Impl::HandleRecoveryEnroll(const ServerRequest& r) {
  auto refuse = [&](int status, const std::string& why) {
    Log("recovery enrollment refused remote=" + r.remote_address + ": " + why);
    return ErrorReply(status, why);
  };
  const std::string agent_id = AgentFromPeer(r);
  if (agent_id.empty()) return refuse(401, "agent client certificate required");
  if (r.body.size() > kRecoveryEnrollBodyLimit) {
    return refuse(413, "request body is larger than 64 KiB");
  }
  RenewBody body;
  if (auto st = json::Unmarshal(r.body, body, {.strict = true}); !st.ok()) {
    return refuse(400, "invalid request: " + st.error().Text());
  }
  auto csr = pki::ParseCsrPem(body.CsrPem);
  if (!csr.ok()) return refuse(400, "certificate request: " + csr.error().Text());
  if (csr->common_name != "recovery-" + agent_id) {
    Log("recovery enrollment refused agent_id=" + Quote(agent_id) + ": the request names " +
        Quote(csr->common_name));
    return ErrorReply(403, "the agent certificate's identity must match the CSR");
  }
  // The watchdog's identity must outlive the agent's: never the agent's own key.
  auto peer = pki::ParseCertificateDer(r.peer_certificate_der);
  if (peer.ok() && peer->public_key_der == csr->public_key_der) {
    return refuse(403, "the recovery key must differ from the agent key");
  }
  auto issued = IssueCertificate(agent_id, csr->common_name, RecoveryUri(agent_id),
                                 csr->public_key_der, "recovery");
  if (!issued.ok()) {
    Log("error: issuing certificate: " + issued.error().Text());
    return ErrorReply(500, "certificate could not be issued");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    detail::AgentState& st = AgentLocked(agent_id);
    st.record.RecoveryIssuedAt = issued->IssuedAt;
    st.record.RecoveryNotAfter = issued->NotAfter;
    st.record.RecoveryFingerprint = issued->Fingerprint;
    SaveAgentLocked(st);
  }
  return Reply(200, Json{{"certificate_pem", issued->CertificatePem}});
}

}  // namespace zelkaro::devbroker
