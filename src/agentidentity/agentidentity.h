// The agent's client identity for mutual TLS: an ECDSA P-256 key in a protected file and a
// certificate issued by the broker after an operator approved the agent, renewed over mutual TLS
// with the same key when it comes within 10 days of its end.
#pragma once

#include <string>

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
