// The broker directory: a private CA, the server certificate, the CA file for agents and the
// admin token, created once by "init" and loaded by "serve" and the command-line client.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pki/key.h"

namespace zelkaro::devbroker {

// File names inside a broker directory.
inline constexpr const char* kCaCertFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca-key.pem";
inline constexpr const char* kServerCertFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server-key.pem";
inline constexpr const char* kRootCaFile = "root-ca.pem";  // installed beside the agent
inline constexpr const char* kAdminTokenFile = "admin-token";
inline constexpr const char* kServeFile = "serve.json";  // addresses of a running broker
// The Ed25519 key that signs command packages (PKCS#8 PEM, 0600), and its public half as the
// agent reads it (one PEM block of the 32 raw key bytes), installed beside the agent.
inline constexpr const char* kSigningKeyFile = "package-signing-key.pem";
inline constexpr const char* kUpdatePublicKeyFile = "update-public-key.pem";
// The Ed25519 key that signs watchdog update bundles, and its public half for the agent.
inline constexpr const char* kWatchdogSigningKeyFile = "watchdog-update-signing-key.pem";
inline constexpr const char* kWatchdogUpdatePublicKeyFile = "watchdog-update-public-key.pem";

// Creates dir (0700) and whatever of the material is missing: the CA (ECDSA P-256), a server
// certificate for "localhost", 127.0.0.1 and ::1 signed by it, root-ca.pem, a random admin
// token, the package signing key with update-public-key.pem (it also signs agent update
// bundles) and the watchdog update key with watchdog-update-public-key.pem. Existing material is
// kept; a new CA also replaces the server certificate and root-ca.pem, and the public key file is
// always written from its signing key. One line per file to out says what was created or kept.
base::Status Init(const std::string& dir, std::ostream& out);

// What a running broker needs. Secret texts are wiped on destruction.
struct Material {
  std::string ca_pem;
  pki::PrivateKey ca_key;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string admin_token;

  Material() = default;
  Material(Material&&) noexcept = default;
  Material& operator=(Material&&) noexcept = default;
  ~Material();
};

base::Result<Material> LoadMaterial(const std::string& dir);

// A signing key of dir (an Ed25519 key): the package signing key unless another file is named.
base::Result<pki::PrivateKey> LoadSigningKey(const std::string& dir,
                                             const std::string& file = kSigningKeyFile);

// Reads the admin token of dir (trimmed).
base::Result<std::string> ReadAdminToken(const std::string& dir);

// Equality of two secrets in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelkaro::devbroker
