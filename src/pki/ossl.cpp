#include "pki/ossl.h"

#include <openssl/err.h>

#include <cstdio>

namespace zelkaro::pki::ossl {

std::string TakeErrorText() {
  // The earliest entry names the root cause; later entries are the callers' wrappers.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "error %08lx", first);
  return buf;
}

base::Error Fail(std::string_view what, base::ErrorKind kind) {
  std::string text(what);
  text += ": ";
  text += TakeErrorText();
  return base::Error(kind, std::move(text));
}

PkeyPtr PublicKeyFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (key && p != end) key.reset();
  return key;
}

X509Ptr CertificateFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) cert.reset();
  return cert;
}

}  // namespace zelkaro::pki::ossl
