// A minimal agent for the broker's tests: an identity key, the authorization request, and a
// WebSocket connection with the agent's client certificate; and its watchdog: the recovery
// certificate and the recovery connection.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "net/https_client.h"
#include "net/websocket.h"
#include "pki/key.h"
#include "wire/wire.h"

namespace zelkaro::devbroker::testing {

struct TestAgent {
  std::string id;
  std::string machine_name = "test-machine";
  pki::PrivateKey key;
  std::string cert_pem;  // once issued
  pki::PrivateKey recovery_key;
  std::string recovery_cert_pem;  // once EnrollRecovery ran

  static TestAgent Create(const std::string& agent_id);

  // The authorization request body, signed with key (or with proof_key when given).
  base::json::Json AuthorizationBody(const pki::PrivateKey* proof_key = nullptr,
                                     const std::string& csr_name = "") const;
  std::string KeyPem() const;
  net::TlsClientConfig Tls(const std::string& ca_pem, bool with_cert) const;
  // POSTs the authorization body to https://<address>/v1/authorization/request.
  base::Result<net::HttpResponse> Authorize(const std::string& address, const std::string& ca_pem,
                                            const base::json::Json& body) const;
  // Authorizes and keeps the certificate (the broker must approve at once).
  base::Status Enroll(const std::string& address, const std::string& ca_pem);
  base::Result<std::unique_ptr<net::WsConnection>> Dial(const std::string& address,
                                                        const std::string& ca_pem) const;
  wire::Hello Hello(const std::string& hello_agent_id = "") const;
  // Dials, sends the hello and reads the accept.
  base::Result<std::unique_ptr<net::WsConnection>> Connect(const std::string& address,
                                                           const std::string& ca_pem) const;

  // The watchdog's certificate from /v1/recovery/enroll, asked for with the agent's (which must
  // be issued), for a new recovery key.
  base::Status EnrollRecovery(const std::string& address, const std::string& ca_pem);
  // Dials /v1/recovery with the recovery certificate, or the agent's certificate, or none.
  enum class Identity { kRecovery, kAgent, kNone };
  base::Result<std::unique_ptr<net::WsConnection>> DialRecovery(
      const std::string& address, const std::string& ca_pem,
      Identity identity = Identity::kRecovery) const;
  // The watchdog's hello: build "watchdog", the watchdog's capabilities.
  wire::Hello WatchdogHello(const std::string& hello_agent_id = "") const;
  // Dials as the watchdog, sends hello (when null: WatchdogHello()) and reads the accept (into
  // accept when not null).
  base::Result<std::unique_ptr<net::WsConnection>> ConnectRecovery(
      const std::string& address, const std::string& ca_pem, wire::Accept* accept = nullptr,
      const wire::Hello* hello = nullptr) const;
};

}  // namespace zelkaro::devbroker::testing
