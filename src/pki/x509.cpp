#include "pki/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "base/encoding.h"
#include "base/strings.h"
#include "pki/ossl.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

using base::Error;
using base::ErrorKind;

Error Invalid(std::string text) { return Error(ErrorKind::kInvalidInput, std::move(text)); }

std::string Asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The UTF-8 text of the last entry with nid in name.
std::string LastEntryUtf8(const X509_NAME* name, int nid) {
  if (name == nullptr) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    last = i;
  }
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// An IP address in its usual text form: dotted IPv4 (also for IPv4-mapped IPv6), IPv6 with
// the longest run of two or more zero groups shortened to "::".
std::string FormatIp(std::string_view b) {
  char buf[8];
  auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  auto dotted = [&](size_t off) {
    return std::to_string(u(off)) + "." + std::to_string(u(off + 1)) + "." +
           std::to_string(u(off + 2)) + "." + std::to_string(u(off + 3));
  };
  if (b.size() == 4) return dotted(0);
  if (b.size() != 16) {
    std::string odd = "?";
    odd += base::HexEncode(b);
    return odd;
  }
  bool mapped = true;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && u(i) == 0;
  if (mapped && u(10) == 0xff && u(11) == 0xff) return dotted(12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (u(2 * i) << 8) | u(2 * i + 1);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", groups[i]);
    out += buf;
  }
  return out;
}

base::Result<base::Time> TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Invalid("invalid certificate validity time");
  }
  int64_t days = base::DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                     static_cast<unsigned>(tm.tm_mday));
  return base::Time::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

base::Status SetTime(ASN1_TIME* field, base::Time t) {
  if (ASN1_TIME_set(field, static_cast<time_t>(t.UnixSeconds())) == nullptr) {
    return ossl::Fail("set certificate validity", ErrorKind::kInvalidInput);
  }
  return base::Ok();
}

base::Result<CertInfo> InfoOf(X509* cert, std::string der) {
  CertInfo info;
  info.der = std::move(der);
  info.subject_cn = LastEntryUtf8(X509_get_subject_name(cert), NID_commonName);
  info.issuer_cn = LastEntryUtf8(X509_get_issuer_name(cert), NID_commonName);
  ZK_ASSIGN_OR_RETURN(info.not_before, TimeOf(X509_get0_notBefore(cert)));
  ZK_ASSIGN_OR_RETURN(info.not_after, TimeOf(X509_get0_notAfter(cert)));
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) {
    ERR_clear_error();
    return Invalid("certificate public key is not supported");
  }
  info.public_key_der = ossl::ToDer<EVP_PKEY>(pub, i2d_PUBKEY);
  int crit = 0;
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
  if (!names && crit != -1) {
    ERR_clear_error();
    return Invalid("invalid subject alternative names");
  }
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    switch (gn->type) {
      case GEN_DNS:
        info.dns_sans.push_back(Asn1Text(gn->d.dNSName));
        break;
      case GEN_URI:
        info.uri_sans.push_back(Asn1Text(gn->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        info.ip_sans.push_back(FormatIp(Asn1Text(gn->d.iPAddress)));
        break;
      default:
        break;
    }
  }
  info.is_ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  ERR_clear_error();
  return info;
}

ossl::Asn1IntPtr RandomSerial() {
  std::string bytes = base::RandomBytes(16);
  bytes[0] = static_cast<char>((static_cast<unsigned char>(bytes[0]) & 0x7f) | 0x40);
  ossl::BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
  if (!bn) return nullptr;
  return ossl::Asn1IntPtr(BN_to_ASN1_INTEGER(bn.get(), nullptr));
}

base::Status AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext) return ossl::Fail(std::string("certificate extension ") + OBJ_nid2sn(nid));
  if (X509_add_ext(cert, ext.get(), -1) != 1) return ossl::Fail("add certificate extension");
  return base::Ok();
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  }
  return true;
}

base::Status PushIa5(GENERAL_NAMES* names, int type, const std::string& value,
                     std::string_view what) {
  if (value.empty() || !IsAscii(value))
    return Invalid("invalid " + std::string(what) + " " + base::Quote(value));
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (gn == nullptr || s == nullptr ||
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return ossl::Fail("subject alternative name");
  }
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return ossl::Fail("subject alternative name");
  }
  return base::Ok();
}

base::Status PushIp(GENERAL_NAMES* names, const std::string& value) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return Invalid("invalid IP address " + base::Quote(value));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) {
    ASN1_OCTET_STRING_free(ip);
    return ossl::Fail("subject alternative name");
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return ossl::Fail("subject alternative name");
  }
  return base::Ok();
}

base::Status SetCommonName(X509_NAME* name, const std::string& cn) {
  if (cn.empty()) return base::Ok();
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return ossl::Fail("subject common name", ErrorKind::kInvalidInput);
  }
  return base::Ok();
}

const EVP_MD* DigestFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519") == 1 || EVP_PKEY_is_a(key, "ED448") == 1) return nullptr;
  return EVP_sha256();
}

base::Result<std::string> SignAndEncode(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, DigestFor(key)) <= 0) return ossl::Fail("sign certificate");
  std::string der = ossl::ToDer<X509>(cert, i2d_X509);
  if (der.empty()) return ossl::Fail("encode certificate");
  return EncodePem("CERTIFICATE", der);
}

// A new certificate with version 3, a random serial, the validity and the subject key set.
base::Result<ossl::X509Ptr> NewCertificate(base::Time not_before, base::Time not_after,
                                           EVP_PKEY* subject_key) {
  if (not_after < not_before) return Invalid("certificate ends before it starts");
  ossl::X509Ptr cert(X509_new());
  ossl::Asn1IntPtr serial = RandomSerial();
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    return ossl::Fail("create certificate");
  }
  ZK_RETURN_IF_ERROR(SetTime(X509_getm_notBefore(cert.get()), not_before));
  ZK_RETURN_IF_ERROR(SetTime(X509_getm_notAfter(cert.get()), not_after));
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return ossl::Fail("set certificate key");
  return cert;
}

}  // namespace

// ---- Certificate requests ----

base::Result<std::string> CreateCsrPem(const PrivateKey& key, const std::string& common_name) {
  if (!key.IsEcdsa()) return Invalid("certificate request: not an ECDSA key");
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return ossl::Fail("create certificate request");
  }
  ZK_RETURN_IF_ERROR(SetCommonName(X509_REQ_get_subject_name(req.get()), common_name));
  if (X509_REQ_set_pubkey(req.get(), key.native()) != 1) {
    return ossl::Fail("create certificate request");
  }
  if (X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) {
    return ossl::Fail("sign certificate request");
  }
  std::string der = ossl::ToDer<X509_REQ>(req.get(), i2d_X509_REQ);
  if (der.empty()) return ossl::Fail("encode certificate request");
  return EncodePem("CERTIFICATE REQUEST", der);
}

base::Result<CsrInfo> ParseCsrPem(std::string_view pem) {
  std::optional<PemBlock> found;
  std::string_view rest = pem;
  while (auto block = DecodePemBlock(rest, &rest)) {
    if (block->type == "CERTIFICATE REQUEST" || block->type == "NEW CERTIFICATE REQUEST") {
      found = std::move(block);
      break;
    }
  }
  if (!found) return Invalid("no certificate request PEM block found");
  const auto* p = reinterpret_cast<const unsigned char*>(found->bytes.data());
  const auto* end = p + found->bytes.size();
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(found->bytes.size())));
  if (!req || p != end) return ossl::Fail("parse certificate request", ErrorKind::kInvalidInput);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return ossl::Fail("certificate request key", ErrorKind::kInvalidInput);
  if (X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return Invalid("certificate request signature is invalid");
  }
  CsrInfo info;
  info.der = std::move(found->bytes);
  info.common_name = LastEntryUtf8(X509_REQ_get_subject_name(req.get()), NID_commonName);
  info.public_key_der = ossl::ToDer<EVP_PKEY>(pub, i2d_PUBKEY);
  ERR_clear_error();
  return info;
}

// ---- Certificates ----

base::Result<CertInfo> ParseCertificateDer(std::string_view der) {
  ossl::X509Ptr cert = ossl::CertificateFromDer(der);
  if (!cert) return ossl::Fail("parse certificate", ErrorKind::kInvalidInput);
  return InfoOf(cert.get(), std::string(der));
}

base::Result<std::vector<CertInfo>> ParseCertificatesPem(std::string_view pem) {
  std::vector<CertInfo> out;
  for (auto& block : DecodePemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    auto info = ParseCertificateDer(block.bytes);
    if (!info.ok()) return std::move(info).error();
    out.push_back(std::move(info).value());
  }
  return out;
}

bool KeyMatchesCertificate(const PrivateKey& key, const CertInfo& cert) {
  if (key.empty()) return false;
  ossl::PkeyPtr pub = ossl::PublicKeyFromDer(cert.public_key_der);
  bool match = pub && EVP_PKEY_eq(key.native(), pub.get()) == 1;
  ERR_clear_error();
  return match;
}

// ---- Issuing ----

base::Result<std::string> CreateCaCertificatePem(const PrivateKey& key, const std::string& cn,
                                                 base::Time not_before, base::Time not_after) {
  if (key.empty()) return Invalid("CA certificate: empty key");
  ZK_ASSIGN_OR_RETURN(ossl::X509Ptr cert, NewCertificate(not_before, not_after, key.native()));
  ZK_RETURN_IF_ERROR(SetCommonName(X509_get_subject_name(cert.get()), cn));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    return ossl::Fail("set certificate issuer");
  }
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE"));
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_key_usage,
                                      "critical,digitalSignature,keyCertSign,cRLSign"));
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_subject_key_identifier, "hash"));
  return SignAndEncode(cert.get(), key.native());
}

base::Result<std::string> IssueCertificatePem(std::string_view ca_cert_pem,
                                              const PrivateKey& ca_key,
                                              std::string_view subject_public_key_der,
                                              const IssueOptions& options) {
  ossl::X509Ptr ca;
  for (auto& block : DecodePemBlocks(ca_cert_pem)) {
    if (block.type != "CERTIFICATE") continue;
    ca = ossl::CertificateFromDer(block.bytes);
    if (!ca) return ossl::Fail("parse CA certificate", ErrorKind::kInvalidInput);
    break;
  }
  if (!ca) return Invalid("no CA certificate found");
  if (ca_key.empty() || X509_check_private_key(ca.get(), ca_key.native()) != 1) {
    ERR_clear_error();
    return Invalid("CA key does not match the CA certificate");
  }
  ossl::PkeyPtr subject_key = ossl::PublicKeyFromDer(subject_public_key_der);
  if (!subject_key) {
    ERR_clear_error();
    return Invalid("invalid subject public key");
  }
  ZK_ASSIGN_OR_RETURN(ossl::X509Ptr cert,
                      NewCertificate(options.not_before, options.not_after, subject_key.get()));
  ZK_RETURN_IF_ERROR(SetCommonName(X509_get_subject_name(cert.get()), options.common_name));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1) {
    return ossl::Fail("set certificate issuer");
  }

  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.get(), cert.get(), nullptr, nullptr, 0);
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE"));
  bool rsa = EVP_PKEY_is_a(subject_key.get(), "RSA") == 1;
  ZK_RETURN_IF_ERROR(AddConfExtension(
      cert.get(), &v3, NID_key_usage,
      rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature"));
  if (options.server_auth || options.client_auth) {
    const char* eku = options.server_auth && options.client_auth ? "serverAuth,clientAuth"
                      : options.server_auth                      ? "serverAuth"
                                                                 : "clientAuth";
    ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_ext_key_usage, eku));
  }
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_subject_key_identifier, "hash"));
  ZK_RETURN_IF_ERROR(AddConfExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid"));

  if (!options.dns_names.empty() || !options.ip_addresses.empty() || !options.uris.empty()) {
    ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return ossl::Fail("subject alternative names");
    for (const auto& dns : options.dns_names) {
      ZK_RETURN_IF_ERROR(PushIa5(names.get(), GEN_DNS, dns, "DNS name"));
    }
    for (const auto& ip : options.ip_addresses) ZK_RETURN_IF_ERROR(PushIp(names.get(), ip));
    for (const auto& uri : options.uris) {
      ZK_RETURN_IF_ERROR(PushIa5(names.get(), GEN_URI, uri, "URI"));
    }
    // Without a subject name the alternative names are critical.
    int critical = options.common_name.empty() ? 1 : 0;
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), critical,
                          X509V3_ADD_DEFAULT) != 1) {
      return ossl::Fail("add subject alternative names");
    }
  }
  return SignAndEncode(cert.get(), ca_key.native());
}

}  // namespace zelkaro::pki
