// TLS client settings shared by the HTTPS and WebSocket clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelkaro::net {

// A client certificate for mutual TLS, held in memory. The key text is wiped when the object
// (or a copy of it) is destroyed.
struct ClientIdentity {
  std::string certificate_chain_pem;  // leaf first, then intermediates
  std::string private_key_pem;        // any PEM private key form (PKCS#8, SEC1, PKCS#1)

  ClientIdentity() = default;
  ClientIdentity(std::string chain_pem, std::string key_pem)
      : certificate_chain_pem(std::move(chain_pem)), private_key_pem(std::move(key_pem)) {}
  ClientIdentity(const ClientIdentity&) = default;
  ClientIdentity(ClientIdentity&&) noexcept = default;
  ClientIdentity& operator=(const ClientIdentity&) = default;
  ClientIdentity& operator=(ClientIdentity&&) noexcept = default;
  ~ClientIdentity();
};

// Rules applied to every connection made with this configuration:
//  - TLS 1.2 or newer;
//  - the certificates in ca_pem are the only trust anchors (never the system store; any
//    certificate in it may anchor a chain);
//  - server_name is sent as SNI (not for IP literals) and the server certificate must be
//    valid for it (DNS name, or IP address when it is an IP literal); when empty, the host of
//    the URL is used;
//  - client, when set, is presented for mutual TLS.
struct TlsClientConfig {
  std::string ca_pem;
  std::string server_name;
  std::optional<ClientIdentity> client;
};

// The number of "CERTIFICATE" blocks in pem that parse as certificates.
int CountPemCertificates(std::string_view pem);

}  // namespace zelkaro::net
