// The agent's client identity for mutual TLS: an ECDSA P-256 key in a protected file and a
// certificate issued by the broker after an operator approved the agent, renewed over mutual TLS
// with the same key when it comes within 10 days of its end. Also the watchdog's recovery
// identity, enrolled over a connection authenticated with the agent's certificate.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "net/tls.h"
#include "pki/key.h"
#include "pki/x509.h"
#include "platform/fs.h"

namespace zelkaro::agentidentity {

// Details sent with an authorization request.
struct AuthorizationInfo {
  std::string MachineName;
  std::string AgentVersion;
  std::string MSIVersion;
  std::string OSVersion;
  std::string Architecture;
};

// The identity trust domain of issued certificates (a build setting).
const char* TrustDomain();

// The pending-authorization error: kind kAuthorizationPending, fields "request_id" and "state",
// text "agent authorization <state> request_id=<request id>".
base::Error AuthorizationPendingError(const std::string& request_id, const std::string& state);
bool IsAuthorizationPending(const base::Error& err);

// Makes sure an authorized certificate that matches the key and the agent id, and is not due for
// renewal, is on disk: enrolls (operator-approved authorization request) or renews as needed.
base::Status EnsureAuthorized(const std::string& brokerURL, const std::string& tlsServerName,
                              const std::string& agentID, const std::string& certFile,
                              const std::string& protectedKeyFile, const std::string& legacyKeyFile,
                              const std::string& caFile, const AuthorizationInfo& info,
                              const base::Context& ctx = base::Context::Background());

// The certificate chain (as stored) and the private key, checked to belong together.
base::Result<net::ClientIdentity> LoadPair(const std::string& certFile,
                                           const std::string& protectedKeyFile);

// Removes a legacy key file after the protected key was validated; nothing for an empty path.
base::Status RemoveLegacyKeyAfterValidation(const std::string& legacyKeyFile);

// ---- the watchdog's recovery identity ----

// The recovery certificate's file name in the state directory.
inline constexpr const char* kRecoveryCertFileName = "recovery-cert.pem";

// Key files under the state directory's "secrets" folder by operating-system name: the
// watchdog's recovery key ("watchdog-key.dpapi" for "windows", "watchdog-key.root-only" for any
// other name) and the installed agent's identity key as the watchdog reads it ("agent-key.dpapi"
// or "agent-key.root-only" by the same rule).
std::string watchdogIdentityKeyPathForOS(const std::string& state, std::string_view os);
std::string installedAgentIdentityKeyPathForOS(const std::string& state, std::string_view os);

// Makes sure the watchdog's recovery certificate is on disk and valid for more than 10 more days.
// Otherwise (absent, due, expired or not loadable) it enrolls: a request for the recovery key
// (created on first use, kept across renewals) with the common name "recovery-" + agentID, sent
// to POST /v1/recovery/enroll on the host and port of brokerURL (wss) with the agent's
// certificate and key as client certificate. A failed enrollment leaves the files as they were.
// Errors: "main agent identity required for recovery enrollment: <cause>" (no loadable agent
// pair), "invalid broker CA", "broker URL must use wss", "invalid recovery certificate response",
// "recovery enrollment rejected: HTTP <status>: <at most 4096 bytes of the answer, trimmed>",
// and the key, file and transport errors as they are.
base::Status EnsureRecovery(const std::string& brokerURL, const std::string& tlsServerName,
                            const std::string& agentID, const std::string& recoveryCertFile,
                            const std::string& recoveryKeyFile,
                            const std::string& legacyRecoveryKey, const std::string& caFile,
                            const std::string& agentCertFile, const std::string& agentKeyFile,
                            const base::Context& ctx = base::Context::Background());

// ---- building blocks, exposed for tests and the watchdog ----

base::Result<pki::PrivateKey> loadOrCreateKey(const std::string& protectedKeyFile,
                                              const std::string& legacyKeyFile);
// SHA-256 of the seven values joined by line feeds (raw 32 bytes).
std::string authorizationDigest(const std::string& agentID, const AuthorizationInfo& info,
                                const std::string& fingerprint);
bool certificateMatchesAgent(const pki::CertInfo& cert, const std::string& agentID);
bool renewalNeeded(const pki::CertInfo& cert, base::Time now);

struct BrokerEndpoint {
  std::string url;     // https URL of the interface
  std::string ca_pem;  // the broker CA file's text
};
// The https address of path on the broker of brokerURL: host and port kept, no query; the error
// "broker URL must use wss" when brokerURL does not parse or is not wss.
base::Result<std::string> brokerHttpsURL(const std::string& brokerURL, const std::string& path);
// The CA file's text (a read error as it is), or "invalid broker CA" when it holds no
// certificate.
base::Result<std::string> readBrokerCA(const std::string& caFile);
// The https address of path on the broker of brokerURL (wss only) and the CA file's text.
base::Result<BrokerEndpoint> authorizationURLAndPool(
    const std::string& brokerURL, const std::string& caFile,
    const std::string& path = "/v1/authorization/request");

base::Status renewProtected(const std::string& brokerURL, const std::string& tlsServerName,
                            const std::string& agentID, const std::string& certFile,
                            const std::string& protectedKeyFile, const std::string& caFile,
                            const net::ClientIdentity& current, const base::Context& ctx);

// Replaces path with data through a sibling ".tmp" file (mode for the new file).
base::Status writeAtomic(const std::string& path, std::string_view data,
                         platform::fs::Access access);

}  // namespace zelkaro::agentidentity
