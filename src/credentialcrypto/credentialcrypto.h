// The credential transport key (X25519) and sealed credential envelopes: only this machine can
// open a secret the broker relays to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zelkaro::credentialcrypto {

inline constexpr std::string_view kContext = "zelkaro-credential-v1";

// JSON members, each Base64 (standard alphabet, no padding).
struct Envelope {
  std::string EphemeralPublic;
  std::string Nonce;
  std::string Ciphertext;
  template <class V>
  void Fields(V& v) {
    v("ephemeral_public", EphemeralPublic);
    v("nonce", Nonce);
    v("ciphertext", Ciphertext);
  }
};

// An X25519 private key held in memory; the raw bytes are wiped when it goes away.
class PrivateKey {
 public:
  static base::Result<PrivateKey> FromRaw(std::string_view raw32);
  static PrivateKey Generate();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();
  const std::string& Raw() const { return raw_; }
  // The raw 32-byte public key.
  std::string PublicRaw() const;

 private:
  PrivateKey() = default;
  std::string raw_;
  std::string public_;
};

// Makes sure the private key file exists (creating a new key when it does not), protects it
// afresh, and returns the public key in Base64 without padding (43 characters). A key file that
// exists but does not open (damaged, or protected by a machine key that is gone) is renamed
// aside, never deleted, and replaced by a new key; *set_aside then names where it went. A file
// that cannot be read for another reason is an error and stays as it is.
base::Result<std::string> EnsureKey(const std::string& path, std::string* set_aside = nullptr);

// Decodes the transport form: the envelope's JSON text in Base64 without padding. On an error
// *out holds whatever was parsed.
base::Status Decode(std::string_view s, Envelope* out);

// Opens the envelope with the private key stored at privatePath.
base::Result<std::string> Decrypt(const std::string& privatePath, const Envelope& envelope);
// Opens the envelope; a null key gives "credential private key is unavailable".
base::Result<std::string> DecryptWithKey(const PrivateKey* privateKey, const Envelope& envelope);

// The sender's side: seals plaintext to the public key text an agent announced (Base64 without
// padding, 32 bytes) with a fresh one-time X25519 key and a fresh random nonce, and returns the
// transport form. Used by the development broker.
base::Result<std::string> Seal(std::string_view publicKeyText, std::string_view plaintext);

}  // namespace zelkaro::credentialcrypto
