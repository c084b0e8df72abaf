#include "pki/key.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "base/encoding.h"
#include "pki/ossl.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

using base::Error;
using base::ErrorKind;

constexpr char kKeyErrorField[] = "key_error";

Error KeyFailure(KeyError why, std::string text) {
  Error e(ErrorKind::kInvalidInput, std::move(text));
  const char* name = why == KeyError::kNoPemBlock ? "no_pem_block"
                     : why == KeyError::kNotPkcs8 ? "not_pkcs8"
                                                  : "not_ecdsa";
  e.SetField(kKeyErrorField, name);
  return e;
}

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                              ossl::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

}  // namespace

KeyError KeyErrorOf(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    std::string v = e->Field(kKeyErrorField);
    if (v == "no_pem_block") return KeyError::kNoPemBlock;
    if (v == "not_pkcs8") return KeyError::kNotPkcs8;
    if (v == "not_ecdsa") return KeyError::kNotEcdsa;
  }
  return KeyError::kNone;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

base::Result<PrivateKey> PrivateKey::GenerateP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return ossl::Fail("generate P-256 key");
  return PrivateKey(key);
}

base::Result<PrivateKey> PrivateKey::GenerateEd25519() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return ossl::Fail("generate Ed25519 key");
  return PrivateKey(key);
}

base::Result<PrivateKey> PrivateKey::FromPem(std::string_view pem, bool require_ecdsa) {
  auto block = DecodePemBlock(pem);
  if (!block) return KeyFailure(KeyError::kNoPemBlock, "no PEM block found");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const auto* end = p + block->bytes.size();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->bytes.size())));
  bool whole = p == end;
  base::Wipe(block->bytes);
  if (!p8 || !whole) {
    ERR_clear_error();
    return KeyFailure(KeyError::kNotPkcs8, "not a PKCS#8 private key");
  }
  ossl::PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) {
    ERR_clear_error();
    return KeyFailure(KeyError::kNotPkcs8, "not a PKCS#8 private key");
  }
  PrivateKey out(key.release());
  if (require_ecdsa && !out.IsEcdsa()) {
    return KeyFailure(KeyError::kNotEcdsa, "private key is not ECDSA");
  }
  return out;
}

bool PrivateKey::IsEcdsa() const { return key_ != nullptr && EVP_PKEY_is_a(key_, "EC") == 1; }

base::Result<std::string> PrivateKey::ToPkcs8Pem() const {
  if (key_ == nullptr) return Error(ErrorKind::kInvalidInput, "empty private key");
  P8Ptr p8(EVP_PKEY2PKCS8(key_));
  if (!p8) return ossl::Fail("encode PKCS#8 private key");
  std::string der = ossl::ToDer<PKCS8_PRIV_KEY_INFO>(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (der.empty()) return ossl::Fail("encode PKCS#8 private key");
  std::string pem = EncodePem("PRIVATE KEY", der);
  base::Wipe(der);
  return pem;
}

std::string PrivateKey::PublicKeyDer() const {
  if (key_ == nullptr) return {};
  std::string der = ossl::ToDer<EVP_PKEY>(key_, i2d_PUBKEY);
  ERR_clear_error();
  return der;
}

base::Result<std::string> PrivateKey::SignDigest(std::string_view digest) const {
  if (!IsEcdsa()) return Error(ErrorKind::kInvalidInput, "sign digest: not an ECDSA key");
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return ossl::Fail("sign digest");
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, digest.size()) != 1) {
    return ossl::Fail("sign digest");
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                    digest.size()) != 1) {
    return ossl::Fail("sign digest");
  }
  sig.resize(len);
  return sig;
}

base::Status VerifyDigestSignature(std::string_view spki_der, std::string_view digest,
                                   std::string_view der_signature) {
  ossl::PkeyPtr key = ossl::PublicKeyFromDer(spki_der);
  if (!key) {
    ERR_clear_error();
    return Error(ErrorKind::kInvalidInput, "invalid public key");
  }
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) {
    return Error(ErrorKind::kInvalidInput, "public key is not ECDSA");
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return ossl::Fail("verify signature");
  int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                           der_signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  ERR_clear_error();
  if (rc != 1) return Error(ErrorKind::kInvalidInput, "signature verification failed");
  return base::Ok();
}

}  // namespace zelkaro::pki
