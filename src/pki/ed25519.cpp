#include "pki/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "pki/ossl.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

using base::Error;
using base::ErrorKind;

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, ossl::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error BadKeySize() {
  return Error(ErrorKind::kInvalidInput, "Ed25519 public key must be 32 raw bytes");
}

Error NotEd25519() { return Error(ErrorKind::kInvalidInput, "not an Ed25519 key"); }

}  // namespace

base::Result<std::string> Ed25519PublicKeyFromPem(std::string_view pem) {
  auto block = DecodePemBlock(pem);
  if (!block) return Error(ErrorKind::kInvalidInput, "no PEM block found");
  if (block->bytes.size() != kEd25519PublicKeySize) return BadKeySize();
  return std::move(block->bytes);
}

base::Result<std::string> Ed25519PublicKeyPem(std::string_view raw_public_key) {
  if (raw_public_key.size() != kEd25519PublicKeySize) return BadKeySize();
  return EncodePem("PUBLIC KEY", raw_public_key);
}

base::Status Ed25519Verify(std::string_view raw_public_key, std::string_view message,
                           std::string_view signature) {
  if (raw_public_key.size() != kEd25519PublicKeySize) return BadKeySize();
  const Error rejected(ErrorKind::kInvalidInput, "signature verification failed");
  if (signature.size() != kEd25519SignatureSize) return rejected;
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(raw_public_key),
                                                raw_public_key.size()));
  if (!key) {
    ERR_clear_error();
    return rejected;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return ossl::Fail("verify Ed25519 signature");
  }
  int rc = EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                            message.size());
  ERR_clear_error();
  if (rc != 1) return rejected;
  return base::Ok();
}

bool IsEd25519(const PrivateKey& key) {
  return key.native() != nullptr && EVP_PKEY_is_a(key.native(), "ED25519") == 1;
}

base::Result<std::string> Ed25519PublicKey(const PrivateKey& key) {
  if (!IsEd25519(key)) return NotEd25519();
  std::string out(kEd25519PublicKeySize, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.native(), reinterpret_cast<unsigned char*>(out.data()),
                                  &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return ossl::Fail("read Ed25519 public key");
  }
  return out;
}

base::Result<std::string> Ed25519Sign(const PrivateKey& key, std::string_view message) {
  if (!IsEd25519(key)) return NotEd25519();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.native()) != 1) {
    return ossl::Fail("sign Ed25519");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return ossl::Fail("sign Ed25519");
  }
  return sig;
}

}  // namespace zelkaro::pki
