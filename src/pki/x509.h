// X.509 certificates and PKCS#10 certificate requests: parsing, and issuing for the
// development broker and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timeutil.h"
#include "pki/key.h"

namespace zelkaro::pki {

// ---- Certificate requests ----

// A PKCS#10 request: subject common name only (no other subject fields, no subject
// alternative names, no extensions), signed ECDSA with SHA-256. One PEM block of type
// "CERTIFICATE REQUEST".
base::Result<std::string> CreateCsrPem(const PrivateKey& key, const std::string& common_name);

struct CsrInfo {
  std::string der;             // the whole request
  std::string common_name;     // subject common name (empty when absent)
  std::string public_key_der;  // DER SubjectPublicKeyInfo
};

// Parses the first "CERTIFICATE REQUEST" (or "NEW CERTIFICATE REQUEST") block and checks the
// request's self-signature. Errors have kind kInvalidInput.
base::Result<CsrInfo> ParseCsrPem(std::string_view pem);

// ---- Certificates ----

struct CertInfo {
  std::string der;
  std::string subject_cn;  // the subject's common name (the last one when several)
  std::string issuer_cn;
  std::vector<std::string> uri_sans;  // as written, e.g. "spiffe://example.net/agent/a_x"
  std::vector<std::string> dns_sans;
  std::vector<std::string> ip_sans;  // "192.0.2.1", "2001:db8::1"
  base::Time not_before, not_after;
  std::string public_key_der;  // DER SubjectPublicKeyInfo
  bool is_ca = false;          // basic constraints CA:TRUE
};

// Every block of type "CERTIFICATE" in order; other blocks are skipped. A "CERTIFICATE" block
// that does not parse is an error (kInvalidInput); no certificate at all is an empty list.
base::Result<std::vector<CertInfo>> ParseCertificatesPem(std::string_view pem);

// One DER certificate (the whole input must be the certificate).
base::Result<CertInfo> ParseCertificateDer(std::string_view der);

// True when the certificate holds the public half of key.
bool KeyMatchesCertificate(const PrivateKey& key, const CertInfo& cert);

// ---- Issuing (development broker and tests) ----

// A self-signed CA certificate: subject and issuer common name cn, basic constraints
// CA:TRUE (critical), key usage keyCertSign, cRLSign and digitalSignature (critical), a
// random 128-bit serial, signed with SHA-256. One PEM block "CERTIFICATE".
base::Result<std::string> CreateCaCertificatePem(const PrivateKey& key, const std::string& cn,
                                                 base::Time not_before, base::Time not_after);

struct IssueOptions {
  std::string common_name;                // omitted from the subject when empty
  std::vector<std::string> dns_names;     // subject alternative names
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 text
  std::vector<std::string> uris;
  base::Time not_before, not_after;
  bool server_auth = false;  // extended key usage serverAuth
  bool client_auth = false;  // extended key usage clientAuth
};

// A leaf certificate for subject_public_key_der (DER SubjectPublicKeyInfo) issued by the CA of
// ca_cert_pem (its first certificate) with ca_key, which must match it: random 128-bit serial,
// basic constraints CA:FALSE, key usage digitalSignature, the requested extended key usages,
// subject and authority key identifiers, SHA-256 signature. One PEM block "CERTIFICATE".
base::Result<std::string> IssueCertificatePem(std::string_view ca_cert_pem,
                                              const PrivateKey& ca_key,
                                              std::string_view subject_public_key_der,
                                              const IssueOptions& options);

}  // namespace zelkaro::pki
