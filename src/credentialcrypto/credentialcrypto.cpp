#include "credentialcrypto/credentialcrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/aead.h"
#include "base/encoding.h"
#include "base/timeutil.h"
#include "platform/fs.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::credentialcrypto {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error OpenSslError(const std::string& what) {
  ERR_clear_error();
  return Error(ErrorKind::kInvalidInput, what);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string> PublicFromPrivate(std::string_view raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(raw), raw.size()));
  if (!key) return OpenSslError("invalid X25519 private key");
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != 32) {
    return OpenSslError("invalid X25519 private key");
  }
  return pub;
}
}  // namespace

Result<PrivateKey> PrivateKey::FromRaw(std::string_view raw32) {
  if (raw32.size() != 32) {
    return Error(ErrorKind::kInvalidInput,
                 "invalid X25519 private key length " + std::to_string(raw32.size()));
  }
  auto pub = PublicFromPrivate(raw32);
  if (!pub.ok()) return pub.error();
  PrivateKey k;
  k.raw_ = std::string(raw32);
  k.public_ = *pub;
  return k;
}

PrivateKey PrivateKey::Generate() {
  std::string raw = base::RandomBytes(32);
  auto k = FromRaw(raw);
  base::Wipe(raw);
  return std::move(*k);  // 32 random bytes are always a valid X25519 private key
}

PrivateKey::PrivateKey(PrivateKey&& o) noexcept
    : raw_(std::move(o.raw_)), public_(std::move(o.public_)) {
  o.raw_.clear();
}
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    base::Wipe(raw_);
    raw_ = std::move(o.raw_);
    public_ = std::move(o.public_);
    o.raw_.clear();
  }
  return *this;
}
PrivateKey::~PrivateKey() { base::Wipe(raw_); }
std::string PrivateKey::PublicRaw() const { return public_; }

namespace {
// A name beside path for a key file that is kept but no longer used: "<path>.unreadable-<UTC
// time>", with a counter when that name is taken.
std::string SetAsideName(const std::string& path) {
  std::string stamp;
  for (char c : base::Time::Now().Format()) {
    if (c == '.') break;  // whole seconds are enough
    if (c != '-' && c != ':') stamp += c;
  }
  std::string name = path + ".unreadable-" + stamp + "Z";
  for (int n = 2; platform::fs::Exists(name); ++n) {
    name = path + ".unreadable-" + stamp + "Z-" + std::to_string(n);
  }
  return name;
}
}  // namespace

Result<std::string> EnsureKey(const std::string& path, std::string* set_aside) {
  if (set_aside != nullptr) set_aside->clear();
  std::string raw;
  auto plain = protectedsecret::Read(path);
  if (plain.ok() && plain->size() == 32) {
    raw = std::move(*plain);
  } else if (!plain.ok() && !plain.error().Is(ErrorKind::kNotExist) &&
             !plain.error().Is(ErrorKind::kInvalidInput)) {
    return plain.error();  // unreadable for now (permissions, I/O): left as it is
  } else {
    if (plain.ok()) {
      base::Wipe(*plain);  // a key of the wrong length: damaged
    }
    if (platform::fs::Exists(path)) {
      // The file does not open here (damaged, or protected by a machine key that is gone): it
      // is kept under another name, never deleted, and a new key takes its place.
      std::string aside = SetAsideName(path);
      ZK_RETURN_IF_ERROR(platform::fs::Rename(path, aside));
      if (set_aside != nullptr) *set_aside = aside;
    }
    PrivateKey fresh = PrivateKey::Generate();
    raw = fresh.Raw();
  }
  // Protected afresh on every call; the file is replaced whole or not at all.
  Status written = protectedsecret::Write(path, raw);
  auto key = PrivateKey::FromRaw(raw);
  base::Wipe(raw);
  if (!written.ok()) return written.error();
  if (!key.ok()) return key.error();
  return base::Base64RawEncode(key->PublicRaw());
}

base::Status Decode(std::string_view s, Envelope* out) {
  *out = Envelope{};
  auto text = base::Base64RawDecode(s);
  if (!text.ok()) return text.error();
  return base::json::Unmarshal(*text, *out);
}

Result<std::string> Decrypt(const std::string& privatePath, const Envelope& envelope) {
  auto raw = protectedsecret::Read(privatePath);
  if (!raw.ok()) return raw.error();
  auto key = PrivateKey::FromRaw(*raw);
  base::Wipe(*raw);
  if (!key.ok()) return key.error();
  return DecryptWithKey(&*key, envelope);
}

namespace {
// The AES-256 key of one envelope: SHA-256 over the context text and the X25519 shared secret of
// own (a private key) and peer (a public key).
Result<std::string> EnvelopeKey(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::string shared(32, '\0');
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1 ||
      len != 32) {
    base::Wipe(shared);
    return OpenSslError("X25519 key agreement failed");
  }
  base::Sha256Hasher h;
  h.Update(kContext);
  h.Update(shared);
  base::Wipe(shared);
  auto digest = h.Final();
  std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}
}  // namespace

Result<std::string> DecryptWithKey(const PrivateKey* privateKey, const Envelope& envelope) {
  if (privateKey == nullptr) return Error("credential private key is unavailable");
  auto eph = base::Base64RawDecode(envelope.EphemeralPublic);
  if (!eph.ok()) return eph.error();
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(*eph), eph->size()));
  if (!peer) return OpenSslError("invalid X25519 public key");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(privateKey->Raw()), 32));
  if (!own) return OpenSslError("invalid X25519 private key");
  ZK_ASSIGN_OR_RETURN(std::string key, EnvelopeKey(own.get(), peer.get()));
  auto nonce = base::Base64RawDecode(envelope.Nonce);
  auto ct = base::Base64RawDecode(envelope.Ciphertext);
  if (!nonce.ok() || !ct.ok()) {
    base::Wipe(key);
    return nonce.ok() ? ct.error() : nonce.error();
  }
  if (nonce->size() != 12) {
    base::Wipe(key);
    return Error(ErrorKind::kInvalidInput, "credential envelope nonce must be 12 bytes");
  }
  auto plain = base::AesGcmOpen(key, *nonce, *ct);
  base::Wipe(key);
  if (!plain.ok()) return Error("credential envelope rejected");
  return plain;
}

Result<std::string> Seal(std::string_view publicKeyText, std::string_view plaintext) {
  auto agent_pub = base::Base64RawDecode(publicKeyText);
  if (!agent_pub.ok() || agent_pub->size() != 32) {
    return Error(ErrorKind::kInvalidInput, "invalid credential public key");
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(*agent_pub), 32));
  if (!peer) return OpenSslError("invalid credential public key");
  PrivateKey ephemeral = PrivateKey::Generate();
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(ephemeral.Raw()), 32));
  if (!own) return OpenSslError("invalid X25519 private key");
  ZK_ASSIGN_OR_RETURN(std::string key, EnvelopeKey(own.get(), peer.get()));
  const std::string nonce = base::RandomBytes(12);
  auto sealed = base::AesGcmSeal(key, nonce, plaintext);
  base::Wipe(key);
  if (!sealed.ok()) return sealed.error();
  Envelope e;
  e.EphemeralPublic = base::Base64RawEncode(ephemeral.PublicRaw());
  e.Nonce = base::Base64RawEncode(nonce);
  e.Ciphertext = base::Base64RawEncode(*sealed);
  return base::Base64RawEncode(base::json::Marshal(e));
}

}  // namespace zelkaro::credentialcrypto
