#include "pki/x509.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>

#include "pki/ossl.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

using std::chrono::hours;

struct Ca {
  PrivateKey key;
  std::string pem;
};

Ca MakeCa(const std::string& cn = "Test CA") {
  auto key = PrivateKey::GenerateP256();
  EXPECT_TRUE(key.ok());
  base::Time now = base::Time::Now();
  auto pem = CreateCaCertificatePem(*key, cn, now.Add(-hours(1)), now.Add(hours(24)));
  EXPECT_TRUE(pem.ok()) << pem.error().Text();
  return Ca{std::move(key).value(), pem.ok() ? *pem : ""};
}

// Verifies leaf against ca with OpenSSL's chain verification.
bool ChainVerifies(const std::string& ca_pem, const std::string& leaf_pem) {
  auto ca = ParseCertificatesPem(ca_pem);
  auto leaf = ParseCertificatesPem(leaf_pem);
  if (!ca.ok() || !leaf.ok() || ca->empty() || leaf->empty()) return false;
  ossl::X509Ptr ca_x = ossl::CertificateFromDer((*ca)[0].der);
  ossl::X509Ptr leaf_x = ossl::CertificateFromDer((*leaf)[0].der);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca_x.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf_x.get(), nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(CsrTest, CreateAndParse) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  auto pem = CreateCsrPem(*key, "a_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(pem.ok()) << pem.error().Text();
  auto blocks = DecodePemBlocks(*pem);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE REQUEST");

  auto info = ParseCsrPem(*pem);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->common_name, "a_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info->public_key_der, key->PublicKeyDer());
  EXPECT_EQ(info->der, blocks[0].bytes);

  // Subject is the common name alone; no attributes or extensions are requested.
  const auto* p = reinterpret_cast<const unsigned char*>(info->der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(info->der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 1);
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  X509_REQ_free(req);
}

TEST(CsrTest, TamperedSignatureIsRefused) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  auto pem = CreateCsrPem(*key, "agent-one");
  ASSERT_TRUE(pem.ok());
  auto block = DecodePemBlock(*pem);
  ASSERT_TRUE(block);
  // Change one letter of the common name inside the signed part.
  std::string der = block->bytes;
  auto pos = der.find("agent-one");
  ASSERT_NE(pos, std::string::npos);
  der[pos] = 'b';
  auto info = ParseCsrPem(EncodePem("CERTIFICATE REQUEST", der));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(base::ErrorKind::kInvalidInput));

  EXPECT_FALSE(ParseCsrPem("no pem").ok());
  EXPECT_FALSE(ParseCsrPem(EncodePem("CERTIFICATE REQUEST", "junk")).ok());
}

TEST(CertificateTest, CaAndIssuedLeaf) {
  Ca ca = MakeCa("Zelkaro Dev CA");
  auto ca_info = ParseCertificatesPem(ca.pem);
  ASSERT_TRUE(ca_info.ok());
  ASSERT_EQ(ca_info->size(), 1u);
  EXPECT_TRUE((*ca_info)[0].is_ca);
  EXPECT_EQ((*ca_info)[0].subject_cn, "Zelkaro Dev CA");
  EXPECT_EQ((*ca_info)[0].issuer_cn, "Zelkaro Dev CA");
  EXPECT_TRUE(KeyMatchesCertificate(ca.key, (*ca_info)[0]));

  auto leaf_key = PrivateKey::GenerateP256();
  ASSERT_TRUE(leaf_key.ok());
  IssueOptions opts;
  opts.common_name = "a_x";
  opts.dns_names = {"localhost", "broker.example"};
  opts.ip_addresses = {"127.0.0.1", "::1", "2001:db8::8:800:200c:417a", "::ffff:10.0.0.1"};
  opts.uris = {"spiffe://zelkaro.net/agent/a_x"};
  opts.not_before = base::Time::FromUnix(1700000000);
  opts.not_after = base::Time::FromUnix(4102444800 + 86400);  // past 2100: GeneralizedTime
  opts.server_auth = true;
  opts.client_auth = true;
  auto leaf = IssueCertificatePem(ca.pem, ca.key, leaf_key->PublicKeyDer(), opts);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();

  auto parsed = ParseCertificatesPem(*leaf);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  const CertInfo& info = (*parsed)[0];
  EXPECT_EQ(info.subject_cn, "a_x");
  EXPECT_EQ(info.issuer_cn, "Zelkaro Dev CA");
  EXPECT_FALSE(info.is_ca);
  EXPECT_EQ(info.dns_sans, (std::vector<std::string>{"localhost", "broker.example"}));
  EXPECT_EQ(info.ip_sans, (std::vector<std::string>{"127.0.0.1", "::1", "2001:db8::8:800:200c:417a",
                                                    "10.0.0.1"}));
  EXPECT_EQ(info.uri_sans, (std::vector<std::string>{"spiffe://zelkaro.net/agent/a_x"}));
  EXPECT_EQ(info.not_before, opts.not_before);
  EXPECT_EQ(info.not_after, opts.not_after);
  EXPECT_EQ(info.public_key_der, leaf_key->PublicKeyDer());
  EXPECT_TRUE(KeyMatchesCertificate(*leaf_key, info));
  EXPECT_FALSE(KeyMatchesCertificate(ca.key, info));

  EXPECT_TRUE(ChainVerifies(ca.pem, *leaf));
  Ca other = MakeCa("Other CA");
  EXPECT_FALSE(ChainVerifies(other.pem, *leaf));
}

TEST(CertificateTest, SerialsAreRandom) {
  Ca ca = MakeCa();
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  IssueOptions opts;
  opts.common_name = "x";
  opts.not_before = base::Time::Now();
  opts.not_after = opts.not_before.Add(hours(1));
  auto a = IssueCertificatePem(ca.pem, ca.key, key->PublicKeyDer(), opts);
  auto b = IssueCertificatePem(ca.pem, ca.key, key->PublicKeyDer(), opts);
  ASSERT_TRUE(a.ok() && b.ok());
  auto sa = ossl::CertificateFromDer(DecodePemBlock(*a)->bytes);
  auto sb = ossl::CertificateFromDer(DecodePemBlock(*b)->bytes);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(sa.get()), X509_get0_serialNumber(sb.get())),
            0);
}

TEST(CertificateTest, IssueRefusesBadInput) {
  Ca ca = MakeCa();
  Ca other = MakeCa();
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  IssueOptions opts;
  opts.common_name = "x";
  opts.not_before = base::Time::Now();
  opts.not_after = opts.not_before.Add(hours(1));

  EXPECT_FALSE(IssueCertificatePem(ca.pem, other.key, key->PublicKeyDer(), opts).ok());
  EXPECT_FALSE(IssueCertificatePem("", ca.key, key->PublicKeyDer(), opts).ok());
  EXPECT_FALSE(IssueCertificatePem(ca.pem, ca.key, "bad key", opts).ok());

  IssueOptions bad_ip = opts;
  bad_ip.ip_addresses = {"300.1.1.1"};
  EXPECT_FALSE(IssueCertificatePem(ca.pem, ca.key, key->PublicKeyDer(), bad_ip).ok());
  IssueOptions bad_dns = opts;
  bad_dns.dns_names = {"h\xc3\xa9.example"};
  EXPECT_FALSE(IssueCertificatePem(ca.pem, ca.key, key->PublicKeyDer(), bad_dns).ok());
  IssueOptions backwards = opts;
  backwards.not_after = opts.not_before.Add(-hours(1));
  EXPECT_FALSE(IssueCertificatePem(ca.pem, ca.key, key->PublicKeyDer(), backwards).ok());
}

TEST(CertificateTest, ParseListSkipsOtherBlocksAndRefusesBrokenCertificates) {
  Ca a = MakeCa("A");
  Ca b = MakeCa("B");
  auto key_pem = a.key.ToPkcs8Pem();
  ASSERT_TRUE(key_pem.ok());
  auto list = ParseCertificatesPem("comment\n" + a.pem + *key_pem + b.pem);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].subject_cn, "A");
  EXPECT_EQ((*list)[1].subject_cn, "B");

  auto none = ParseCertificatesPem(*key_pem);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto broken = ParseCertificatesPem(a.pem + EncodePem("CERTIFICATE", "not der"));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Is(base::ErrorKind::kInvalidInput));

  EXPECT_FALSE(ParseCertificateDer("").ok());
  auto der = DecodePemBlock(a.pem)->bytes;
  EXPECT_FALSE(ParseCertificateDer(der + "x").ok());  // trailing data
  EXPECT_TRUE(ParseCertificateDer(der).ok());
}

}  // namespace
}  // namespace zelkaro::pki
