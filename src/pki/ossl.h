// Small OpenSSL helpers shared by the pki and net modules (not part of their public API):
// owning pointers and error texts taken from the OpenSSL error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelkaro::pki::ossl {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) F(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The reason text of the most recent error in the queue ("unknown error" when the queue is
// empty); the queue is cleared.
std::string TakeErrorText();

// An error "<what>: <reason from the queue>" of the given kind; the queue is cleared.
base::Error Fail(std::string_view what, base::ErrorKind kind = base::ErrorKind::kGeneric);

// DER of an object through its i2d function; empty on failure.
template <class T>
std::string ToDer(const T* obj, int (*i2d)(const T*, unsigned char**)) {
  int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d(obj, &p) != n) return {};
  return out;
}

// Parses a DER SubjectPublicKeyInfo; the whole input must be consumed.
PkeyPtr PublicKeyFromDer(std::string_view der);

// Parses one DER certificate; the whole input must be consumed.
X509Ptr CertificateFromDer(std::string_view der);

}  // namespace zelkaro::pki::ossl
