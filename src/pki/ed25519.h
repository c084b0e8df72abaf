// Ed25519 signatures: verification with a raw 32-byte public key read from PEM, and, for the
// development broker and tests, key generation, signing and the PEM form of the public half.
//
// Key files hold the public key as the first PEM block whose content is exactly the 32 raw key
// bytes (not a DER SubjectPublicKeyInfo); the block's type is not examined on reading and is
// "PUBLIC KEY" on writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pki/key.h"

namespace zelkaro::pki {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// The 32 raw public-key bytes held by the first PEM block of pem. Errors (kInvalidInput): "no
// PEM block found"; "Ed25519 public key must be 32 raw bytes" for any other content length,
// a 44-byte SubjectPublicKeyInfo included.
base::Result<std::string> Ed25519PublicKeyFromPem(std::string_view pem);

// One PEM block "PUBLIC KEY" around the 32 raw bytes (97 characters with the final line feed).
// Errors (kInvalidInput): "Ed25519 public key must be 32 raw bytes".
base::Result<std::string> Ed25519PublicKeyPem(std::string_view raw_public_key);

// Plain Ed25519 (no pre-hash, no context) of signature over message with the raw public key.
// Errors (kInvalidInput): "Ed25519 public key must be 32 raw bytes"; "signature verification
// failed" for a signature that is not 64 bytes or does not verify.
base::Status Ed25519Verify(std::string_view raw_public_key, std::string_view message,
                           std::string_view signature);

// Private keys: PrivateKey::GenerateEd25519 makes one; its PKCS#8 form (ToPkcs8Pem) reads back
// with PrivateKey::FromPem(pem, /*require_ecdsa=*/false).
bool IsEd25519(const PrivateKey& key);

// The 32 raw bytes of the public half of an Ed25519 key.
base::Result<std::string> Ed25519PublicKey(const PrivateKey& key);

// The 64-byte plain Ed25519 signature of message.
base::Result<std::string> Ed25519Sign(const PrivateKey& key, std::string_view message);

}  // namespace zelkaro::pki
