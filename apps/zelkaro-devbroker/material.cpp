#include "material.h"

#include <chrono>
#include <functional>

#include "base/encoding.h"
#include "base/strings.h"
#include "pki/ed25519.h"
#include "pki/x509.h"
#include "platform/fs.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
using base::Error;

constexpr auto kPublicMode = fs::kPublic;  // certificates: readable by the programs that trust them
constexpr auto kSecretMode = fs::kPrivate;

// An Ed25519 signing key (created when missing) and its public key file as agents read it.
base::Status EnsureSigningKey(const std::string& dir, const char* key_file, const char* public_file,
                              const std::function<void(const char*, const char*)>& report) {
  const auto path = [&](const char* name) { return fs::Join(dir, name); };
  pki::PrivateKey signing_key;
  if (fs::Exists(path(key_file))) {
    ZK_ASSIGN_OR_RETURN(signing_key, LoadSigningKey(dir, key_file));
    report("kept", key_file);
  } else {
    ZK_ASSIGN_OR_RETURN(signing_key, pki::PrivateKey::GenerateEd25519());
    ZK_ASSIGN_OR_RETURN(std::string key_pem, signing_key.ToPkcs8Pem());
    auto st = fs::ReplaceFile(path(key_file), key_pem, kSecretMode);
    base::Wipe(key_pem);
    ZK_RETURN_IF_ERROR(st);
    report("created", key_file);
  }
  ZK_ASSIGN_OR_RETURN(std::string raw_public, pki::Ed25519PublicKey(signing_key));
  ZK_ASSIGN_OR_RETURN(std::string public_pem, pki::Ed25519PublicKeyPem(raw_public));
  auto current = fs::ReadFile(path(public_file));
  if (current.ok() && *current == public_pem) {
    report("kept", public_file);
  } else {
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(path(public_file), public_pem, kPublicMode));
    report("created", public_file);
  }
  return base::Ok();
}

}  // namespace

Material::~Material() {
  base::Wipe(server_key_pem);
  base::Wipe(admin_token);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

base::Status Init(const std::string& dir, std::ostream& out) {
  ZK_RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kPrivate));
  const auto path = [&](const char* name) { return fs::Join(dir, name); };
  const auto report = [&](const char* what, const char* name) {
    out << what << " " << path(name) << "\n";
  };
  const base::Time now = base::Time::Now();
  const auto hours = [](int h) { return std::chrono::hours(h); };

  // The CA.
  std::string ca_pem;
  pki::PrivateKey ca_key;
  bool new_ca = false;
  if (fs::Exists(path(kCaCertFile)) && fs::Exists(path(kCaKeyFile))) {
    ZK_ASSIGN_OR_RETURN(ca_pem, fs::ReadFile(path(kCaCertFile)));
    ZK_ASSIGN_OR_RETURN(std::string key_pem, fs::ReadFile(path(kCaKeyFile)));
    auto key = pki::PrivateKey::FromPem(key_pem);
    base::Wipe(key_pem);
    if (!key.ok()) return Error::Wrap(path(kCaKeyFile), key.error());
    ca_key = std::move(key).value();
    report("kept", kCaCertFile);
    report("kept", kCaKeyFile);
  } else {
    ZK_ASSIGN_OR_RETURN(ca_key, pki::PrivateKey::GenerateP256());
    ZK_ASSIGN_OR_RETURN(
        ca_pem, pki::CreateCaCertificatePem(ca_key, "Zelkaro Development CA", now.Add(-hours(1)),
                                            now.Add(hours(24 * 3650))));
    ZK_ASSIGN_OR_RETURN(std::string key_pem, ca_key.ToPkcs8Pem());
    auto st = fs::ReplaceFile(path(kCaKeyFile), key_pem, kSecretMode);
    base::Wipe(key_pem);
    ZK_RETURN_IF_ERROR(st);
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(path(kCaCertFile), ca_pem, kPublicMode));
    new_ca = true;
    report("created", kCaCertFile);
    report("created", kCaKeyFile);
  }

  // The server certificate, signed by the CA.
  if (!new_ca && fs::Exists(path(kServerCertFile)) && fs::Exists(path(kServerKeyFile))) {
    report("kept", kServerCertFile);
    report("kept", kServerKeyFile);
  } else {
    ZK_ASSIGN_OR_RETURN(auto key, pki::PrivateKey::GenerateP256());
    pki::IssueOptions options;
    options.common_name = "localhost";
    options.dns_names = {"localhost"};
    options.ip_addresses = {"127.0.0.1", "::1"};
    options.not_before = now.Add(-hours(1));
    options.not_after = now.Add(hours(24 * 825));
    options.server_auth = true;
    ZK_ASSIGN_OR_RETURN(std::string cert_pem,
                        pki::IssueCertificatePem(ca_pem, ca_key, key.PublicKeyDer(), options));
    ZK_ASSIGN_OR_RETURN(std::string key_pem, key.ToPkcs8Pem());
    auto st = fs::ReplaceFile(path(kServerKeyFile), key_pem, kSecretMode);
    base::Wipe(key_pem);
    ZK_RETURN_IF_ERROR(st);
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(path(kServerCertFile), cert_pem, kPublicMode));
    report("created", kServerCertFile);
    report("created", kServerKeyFile);
  }

  // The CA file that agents trust.
  if (!new_ca && fs::Exists(path(kRootCaFile))) {
    report("kept", kRootCaFile);
  } else {
    ZK_RETURN_IF_ERROR(fs::ReplaceFile(path(kRootCaFile), ca_pem, kPublicMode));
    report("created", kRootCaFile);
  }

  // The admin token.
  if (fs::Exists(path(kAdminTokenFile))) {
    report("kept", kAdminTokenFile);
  } else {
    std::string raw = base::RandomBytes(32);
    std::string token = base::HexEncode(raw);
    base::Wipe(raw);
    auto st = fs::ReplaceFile(path(kAdminTokenFile), token + "\n", kSecretMode);
    base::Wipe(token);
    ZK_RETURN_IF_ERROR(st);
    report("created", kAdminTokenFile);
  }

  // The package signing key and the watchdog update key, each with the public key file the
  // agent verifies with.
  ZK_RETURN_IF_ERROR(EnsureSigningKey(dir, kSigningKeyFile, kUpdatePublicKeyFile, report));
  ZK_RETURN_IF_ERROR(
      EnsureSigningKey(dir, kWatchdogSigningKeyFile, kWatchdogUpdatePublicKeyFile, report));
  return base::Ok();
}

base::Result<pki::PrivateKey> LoadSigningKey(const std::string& dir, const std::string& name) {
  const std::string file = fs::Join(dir, name);
  ZK_ASSIGN_OR_RETURN(std::string key_pem, fs::ReadFile(file));
  auto key = pki::PrivateKey::FromPem(key_pem, /*require_ecdsa=*/false);
  base::Wipe(key_pem);
  if (!key.ok()) return Error::Wrap(file, key.error());
  if (!pki::IsEd25519(*key)) return Error(file + ": not an Ed25519 key");
  return std::move(key).value();
}

base::Result<std::string> ReadAdminToken(const std::string& dir) {
  ZK_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(fs::Join(dir, kAdminTokenFile)));
  std::string token = base::TrimSpace(text);
  base::Wipe(text);
  if (token.empty()) return Error(base::ErrorKind::kInvalidInput, "admin token is empty");
  return token;
}

base::Result<Material> LoadMaterial(const std::string& dir) {
  const auto path = [&](const char* name) { return fs::Join(dir, name); };
  Material m;
  ZK_ASSIGN_OR_RETURN(m.ca_pem, fs::ReadFile(path(kCaCertFile)));
  {
    ZK_ASSIGN_OR_RETURN(std::string key_pem, fs::ReadFile(path(kCaKeyFile)));
    auto key = pki::PrivateKey::FromPem(key_pem);
    base::Wipe(key_pem);
    if (!key.ok()) return Error::Wrap(path(kCaKeyFile), key.error());
    m.ca_key = std::move(key).value();
  }
  ZK_ASSIGN_OR_RETURN(m.server_cert_pem, fs::ReadFile(path(kServerCertFile)));
  ZK_ASSIGN_OR_RETURN(m.server_key_pem, fs::ReadFile(path(kServerKeyFile)));
  ZK_ASSIGN_OR_RETURN(m.admin_token, ReadAdminToken(dir));
  return m;
}

}  // namespace zelkaro::devbroker
