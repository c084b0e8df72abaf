// ECDSA private keys (PKCS#8 PEM), digest signatures and their verification.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

// OpenSSL's EVP_PKEY, declared here so users of this header need no OpenSSL headers.
struct evp_pkey_st;

namespace zelkaro::pki {

// Why PrivateKey::FromPem refused its input. The error carries it in its field "key_error";
// read it with KeyErrorOf.
enum class KeyError {
  kNone,        // not a key-parsing error
  kNoPemBlock,  // the text holds no PEM block ("no PEM block found")
  kNotPkcs8,    // the first block's content is not an unencrypted PKCS#8 private key
  kNotEcdsa,    // PKCS#8, but the key is not an ECDSA key ("private key is not ECDSA")
};
KeyError KeyErrorOf(const base::Error& error);

// A private key (move-only; frees the key on destruction).
class PrivateKey {
 public:
  PrivateKey() = default;  // empty; every operation on it fails
  ~PrivateKey();
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // A new ECDSA key on the P-256 curve from the system's random source.
  static base::Result<PrivateKey> GenerateP256();
  // A new Ed25519 key from the system's random source (signing: pki/ed25519.h).
  static base::Result<PrivateKey> GenerateEd25519();

  // Takes the first PEM block of pem (its type is not checked), parses its content as an
  // unencrypted PKCS#8 private key and, when require_ecdsa, requires an ECDSA key. Errors have
  // kind kInvalidInput and a KeyError (see above); their texts never contain key material.
  static base::Result<PrivateKey> FromPem(std::string_view pem, bool require_ecdsa = true);

  bool empty() const { return key_ == nullptr; }
  bool IsEcdsa() const;

  // One PEM block of type "PRIVATE KEY" holding the PKCS#8 DER form. The caller owns the
  // secret text and should base::Wipe it when done.
  base::Result<std::string> ToPkcs8Pem() const;

  // DER SubjectPublicKeyInfo of the public half (empty for an empty key).
  std::string PublicKeyDer() const;

  // ECDSA signature over digest, which is taken as the message hash (not hashed again), in
  // ASN.1 DER form (SEQUENCE of r and s).
  base::Result<std::string> SignDigest(std::string_view digest) const;

  // The OpenSSL key, owned by this object (for the pki and net modules).
  evp_pkey_st* native() const { return key_; }

 private:
  explicit PrivateKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};

// Verifies an ASN.1 DER ECDSA signature over digest (taken as the message hash) with the
// public key given as DER SubjectPublicKeyInfo. Errors: kInvalidInput for an unusable key or
// a signature that does not verify ("signature verification failed").
base::Status VerifyDigestSignature(std::string_view spki_der, std::string_view digest,
                                   std::string_view der_signature);

}  // namespace zelkaro::pki
