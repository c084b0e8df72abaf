#include "pki/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/encoding.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

std::string Digest(std::string_view text) {
  auto d = base::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(PrivateKeyTest, Pkcs8PemRoundTrip) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_TRUE(key->IsEcdsa());
  auto pem = key->ToPkcs8Pem();
  ASSERT_TRUE(pem.ok());
  auto block = DecodePemBlock(*pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "PRIVATE KEY");

  auto back = PrivateKey::FromPem(*pem);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->PublicKeyDer(), key->PublicKeyDer());
  EXPECT_FALSE(key->PublicKeyDer().empty());

  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->PublicKeyDer(), key->PublicKeyDer());
}

TEST(PrivateKeyTest, SignAndVerifyDigest) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  std::string digest = Digest("agent\nmachine");
  auto sig = key->SignDigest(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Text();
  EXPECT_EQ(static_cast<unsigned char>((*sig)[0]), 0x30);  // DER SEQUENCE

  EXPECT_TRUE(VerifyDigestSignature(key->PublicKeyDer(), digest, *sig).ok());

  // The digest is the message hash: verifying over the hash of the digest must fail.
  EXPECT_FALSE(VerifyDigestSignature(key->PublicKeyDer(), Digest(digest), *sig).ok());

  std::string tampered_digest = digest;
  tampered_digest[5] ^= 1;
  auto st = VerifyDigestSignature(key->PublicKeyDer(), tampered_digest, *sig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "signature verification failed");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidInput));

  std::string tampered_sig = *sig;
  tampered_sig[tampered_sig.size() - 1] ^= 1;
  EXPECT_FALSE(VerifyDigestSignature(key->PublicKeyDer(), digest, tampered_sig).ok());

  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(VerifyDigestSignature(other->PublicKeyDer(), digest, *sig).ok());
  EXPECT_FALSE(VerifyDigestSignature("not a key", digest, *sig).ok());
}

// PEM text of an OpenSSL key in its traditional form (SEC1 "EC PRIVATE KEY" or PKCS#1).
std::string TraditionalPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pkcs8Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(PrivateKeyTest, ParseErrorsAreDistinguishable) {
  auto ec = PrivateKey::GenerateP256();
  ASSERT_TRUE(ec.ok());
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  std::string sec1 = TraditionalPem(ec->native());
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  std::string rsa_pkcs8 = Pkcs8Pem(rsa);
  std::string rsa_pkcs1 = TraditionalPem(rsa);
  ASSERT_NE(rsa_pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto good = ec->ToPkcs8Pem();
  ASSERT_TRUE(good.ok());

  struct Case {
    const char* name;
    std::string pem;
    KeyError want;
  };
  const Case cases[] = {
      {"empty", "", KeyError::kNoPemBlock},
      {"not pem", "hello world", KeyError::kNoPemBlock},
      {"sec1 block", sec1, KeyError::kNotPkcs8},
      {"pkcs1 block", rsa_pkcs1, KeyError::kNotPkcs8},
      {"garbage in block", EncodePem("PRIVATE KEY", "garbage"), KeyError::kNotPkcs8},
      {"first block is not the key", EncodePem("CERTIFICATE", "x") + *good, KeyError::kNotPkcs8},
      {"rsa pkcs8", rsa_pkcs8, KeyError::kNotEcdsa},
  };
  for (const auto& c : cases) {
    auto r = PrivateKey::FromPem(c.pem);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(KeyErrorOf(r.error()), c.want) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidInput)) << c.name;
    // A wrapper keeps the reason reachable.
    EXPECT_EQ(KeyErrorOf(base::Error::Wrap("load", r.error())), c.want) << c.name;
  }
  EXPECT_EQ(KeyErrorOf(base::Error("other")), KeyError::kNone);

  // Without the ECDSA requirement an RSA PKCS#8 key loads, and says what it is.
  auto any = PrivateKey::FromPem(rsa_pkcs8, /*require_ecdsa=*/false);
  ASSERT_TRUE(any.ok());
  EXPECT_FALSE(any->IsEcdsa());
  EXPECT_FALSE(any->SignDigest(std::string(32, 'x')).ok());
  EVP_PKEY_free(rsa);
}

TEST(PrivateKeyTest, EmptyKeyFailsCleanly) {
  PrivateKey empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.IsEcdsa());
  EXPECT_EQ(empty.PublicKeyDer(), "");
  EXPECT_FALSE(empty.ToPkcs8Pem().ok());
  EXPECT_FALSE(empty.SignDigest(std::string(32, 'x')).ok());

  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  PrivateKey moved = std::move(key).value();
  EXPECT_TRUE(moved.IsEcdsa());
}

}  // namespace
}  // namespace zelkaro::pki
