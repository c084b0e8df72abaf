#include "pki/ed25519.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "pki/pem.h"

namespace zelkaro::pki {
namespace {

std::string Unhex(std::string_view hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

std::string RawDigest(std::string_view data) {
  auto d = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// RFC 8032, section 7.1, test 1: the empty message.
TEST(Ed25519Test, VerifiesKnownAnswer) {
  const std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub, "", sig).ok());
  EXPECT_FALSE(Ed25519Verify(pub, "x", sig).ok());
}

TEST(Ed25519Test, SignAndVerify) {
  auto key = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_TRUE(IsEd25519(*key));
  EXPECT_FALSE(key->IsEcdsa());
  auto pub = Ed25519PublicKey(*key);
  ASSERT_TRUE(pub.ok());
  ASSERT_EQ(pub->size(), kEd25519PublicKeySize);

  const std::string message = RawDigest("archive bytes");
  auto sig = Ed25519Sign(*key, message);
  ASSERT_TRUE(sig.ok()) << sig.error().Text();
  ASSERT_EQ(sig->size(), kEd25519SignatureSize);

  auto other = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(other.ok());
  auto other_pub = Ed25519PublicKey(*other);
  ASSERT_TRUE(other_pub.ok());
  std::string flipped = *sig;
  flipped[10] ^= 1;

  struct Case {
    const char* name;
    std::string key, message, signature;
    bool ok;
  };
  const Case cases[] = {
      {"good", *pub, message, *sig, true},
      {"other bytes", *pub, RawDigest("other archive"), *sig, false},
      {"over the data itself", *pub, "archive bytes", *sig, false},
      {"wrong key", *other_pub, message, *sig, false},
      {"altered signature", *pub, message, flipped, false},
      {"short signature", *pub, message, sig->substr(0, 63), false},
      {"long signature", *pub, message, *sig + "x", false},
      {"empty signature", *pub, message, "", false},
  };
  for (const auto& c : cases) {
    auto st = Ed25519Verify(c.key, c.message, c.signature);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), "signature verification failed") << c.name;
      EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidInput)) << c.name;
    }
  }

  // The private key survives its PKCS#8 form.
  auto pem = key->ToPkcs8Pem();
  ASSERT_TRUE(pem.ok());
  auto back = PrivateKey::FromPem(*pem, /*require_ecdsa=*/false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*Ed25519PublicKey(*back), *pub);
  auto again = Ed25519Sign(*back, message);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *sig);  // Ed25519 signatures are deterministic
}

TEST(Ed25519Test, PublicKeyPem) {
  auto key = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key.ok());
  auto pub = Ed25519PublicKey(*key);
  ASSERT_TRUE(pub.ok());
  auto pem = Ed25519PublicKeyPem(*pub);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->size(), 97u);
  EXPECT_EQ(*pem, "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(*pub) +
                      "\n-----END PUBLIC KEY-----\n");
  auto read = Ed25519PublicKeyFromPem(*pem);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, *pub);
  // The type label is not examined; text around the block is skipped.
  auto other_label = Ed25519PublicKeyFromPem("key:\n" + EncodePem("ED25519 KEY", *pub) + "tail");
  ASSERT_TRUE(other_label.ok());
  EXPECT_EQ(*other_label, *pub);

  const std::string der = key->PublicKeyDer();  // SubjectPublicKeyInfo
  ASSERT_EQ(der.size(), 44u);
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  };
  const Case cases[] = {
      {"DER public-key structure", EncodePem("PUBLIC KEY", der),
       "Ed25519 public key must be 32 raw bytes"},
      {"31 bytes", EncodePem("PUBLIC KEY", pub->substr(1)),
       "Ed25519 public key must be 32 raw bytes"},
      {"33 bytes", EncodePem("PUBLIC KEY", *pub + "x"), "Ed25519 public key must be 32 raw bytes"},
      {"first block is not the key", EncodePem("PUBLIC KEY", der) + *pem,
       "Ed25519 public key must be 32 raw bytes"},
      {"empty", "", "no PEM block found"},
      {"raw Base64", base::Base64Encode(*pub), "no PEM block found"},
      {"bad Base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       "no PEM block found"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(*pub) + "\n",
       "no PEM block found"},
      {"mismatched end line",
       "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(*pub) + "\n-----END KEY-----\n",
       "no PEM block found"},
  };
  for (const auto& c : cases) {
    auto r = Ed25519PublicKeyFromPem(c.pem);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidInput)) << c.name;
  }

  // The DER form is refused where raw bytes are expected, also when given directly.
  auto sig = Ed25519Sign(*key, "m");
  ASSERT_TRUE(sig.ok());
  auto st = Ed25519Verify(der, "m", *sig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Ed25519 public key must be 32 raw bytes");
  EXPECT_FALSE(Ed25519PublicKeyPem(der).ok());
}

TEST(Ed25519Test, OtherKeysCannotSign) {
  auto ec = PrivateKey::GenerateP256();
  ASSERT_TRUE(ec.ok());
  EXPECT_FALSE(IsEd25519(*ec));
  EXPECT_FALSE(Ed25519Sign(*ec, "m").ok());
  EXPECT_FALSE(Ed25519PublicKey(*ec).ok());
  EXPECT_FALSE(Ed25519Sign(PrivateKey(), "m").ok());
  // An ECDSA-only load refuses an Ed25519 key.
  auto ed = PrivateKey::GenerateEd25519();
  ASSERT_TRUE(ed.ok());
  auto pem = ed->ToPkcs8Pem();
  ASSERT_TRUE(pem.ok());
  auto strict = PrivateKey::FromPem(*pem);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(KeyErrorOf(strict.error()), KeyError::kNotEcdsa);
}

}  // namespace
}  // namespace zelkaro::pki
