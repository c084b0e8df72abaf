#include "base/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace zelkaro::base {
namespace {
constexpr size_t kTagLen = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Error CryptoError(const char* what) {
  ERR_clear_error();
  return Error(ErrorKind::kSystem, std::string("aes-gcm: ") + what);
}

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return Error(ErrorKind::kInvalidInput, "aes-gcm: key must be 32 bytes");
  if (nonce.size() != 12) return Error(ErrorKind::kInvalidInput, "aes-gcm: nonce must be 12 bytes");
  return Ok();
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  ZK_RETURN_IF_ERROR(CheckSizes(key, nonce));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return CryptoError("init");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return CryptoError("aad");
  }
  std::string out(plaintext.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
      1) {
    return CryptoError("encrypt");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) return CryptoError("final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + plaintext.size()) != 1) {
    return CryptoError("tag");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  ZK_RETURN_IF_ERROR(CheckSizes(key, nonce));
  if (sealed.size() < kTagLen)
    return Error(ErrorKind::kPermission, "message authentication failed");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return CryptoError("init");
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return CryptoError("aad");
  }
  size_t ct_len = sealed.size() - kTagLen;
  std::string out(ct_len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed), static_cast<int>(ct_len)) != 1) {
    return CryptoError("decrypt");
  }
  std::string tag(sealed.substr(ct_len));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) {
    return CryptoError("tag");
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Error(ErrorKind::kPermission, "message authentication failed");
  }
  return out;
}

}  // namespace zelkaro::base
