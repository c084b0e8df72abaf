// Signed bundles for tests: a key pair, its public key file, and the payload fields of a job.
#pragma once

#include <string>
#include <vector>

#include "base/encoding.h"
#include "pki/ed25519.h"
#include "platform/fs.h"
#include "transfer/testing.h"

namespace zelkaro::updater::testing {

struct SignedPayload {
  std::string data_base64, sha256, signature_base64;
};

class Signer {
 public:
  Signer() : key_(pki::PrivateKey::GenerateEd25519().value()) {}
  // Writes the public key file.
  void WriteKey(const std::string& path) const {
    auto pem = pki::Ed25519PublicKeyPem(pki::Ed25519PublicKey(key_).value()).value();
    (void)platform::fs::WriteFile(path, pem, platform::fs::kPrivate);
  }
  // Signs the raw SHA-256 digest of bytes (the bundle itself when sign_bundle).
  SignedPayload Sign(const std::string& bytes, bool sign_bundle = false) const {
    auto digest = base::Sha256(bytes);
    std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
    SignedPayload p;
    p.data_base64 = base::Base64Encode(bytes);
    p.sha256 = base::HexEncode(raw);
    p.signature_base64 =
        base::Base64Encode(pki::Ed25519Sign(key_, sign_bundle ? bytes : raw).value());
    return p;
  }
  SignedPayload Bundle(const std::vector<transfer::testing::ZipEntry>& entries) const {
    return Sign(transfer::testing::MakeZip(entries));
  }
  // A bundle whose entries named with the placeholder are renamed to name in the archive's
  // bytes, so that one name can occur twice (libzip refuses to write that).
  SignedPayload BundleRenaming(const std::vector<transfer::testing::ZipEntry>& entries,
                               const std::string& placeholder, const std::string& name) const {
    std::string zip = transfer::testing::MakeZip(entries);
    for (size_t at = zip.find(placeholder); at != std::string::npos;
         at = zip.find(placeholder, at + 1)) {
      zip.replace(at, placeholder.size(), name);
    }
    return Sign(zip);
  }
  const pki::PrivateKey& key() const { return key_; }

 private:
  pki::PrivateKey key_;
};

}  // namespace zelkaro::updater::testing
