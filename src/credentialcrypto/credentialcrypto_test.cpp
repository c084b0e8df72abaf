#include "credentialcrypto/credentialcrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/os.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::credentialcrypto {
namespace {
namespace fs = platform::fs;

// The broker's side, written independently of the agent code: X25519 with a one-time key,
// SHA-256("zelkaro-credential-v1" || shared secret) as the AES-256-GCM key, random nonce.
std::string Seal(const std::string& agent_public_b64, const std::string& plaintext,
                 std::string* nonce_out = nullptr) {
  std::string agent_pub = *base::Base64RawDecode(agent_public_b64);
  EVP_PKEY* eph = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(gen);
  EVP_PKEY_keygen(gen, &eph);
  EVP_PKEY_CTX_free(gen);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(agent_pub.data()), 32);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(eph, nullptr);
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, peer);
  unsigned char shared[32];
  size_t len = sizeof shared;
  EVP_PKEY_derive(dctx, shared, &len);
  unsigned char eph_pub[32];
  size_t pub_len = sizeof eph_pub;
  EVP_PKEY_get_raw_public_key(eph, eph_pub, &pub_len);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(eph);

  unsigned char key[32];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, "zelkaro-credential-v1", 21);
  EVP_DigestUpdate(md, shared, 32);
  unsigned int klen = 0;
  EVP_DigestFinal_ex(md, key, &klen);
  EVP_MD_CTX_free(md);

  std::string nonce = base::RandomBytes(12);
  std::string ct(plaintext.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key,
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int outl = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &outl,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c, nullptr, &outl);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  if (nonce_out != nullptr) *nonce_out = nonce;
  std::string json = std::string("{\"ephemeral_public\":\"") +
                     base::Base64RawEncode(std::string(reinterpret_cast<char*>(eph_pub), 32)) +
                     "\",\"nonce\":\"" + base::Base64RawEncode(nonce) + "\",\"ciphertext\":\"" +
                     base::Base64RawEncode(ct + std::string(reinterpret_cast<char*>(tag), 16)) +
                     "\"}";
  return base::Base64RawEncode(json);
}

class CredentialCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-cc-");
    saved_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
    key_path_ = fs::Join(dir_, "state/vault/transport-key.root-only");
  }
  void TearDown() override {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_);
    (void)fs::RemoveAll(dir_);
  }
  std::string dir_, saved_, key_path_;
};

TEST_F(CredentialCryptoTest, KeyIsCreatedOnceAndReprotected) {
  auto pub = EnsureKey(key_path_);
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  EXPECT_EQ(pub->size(), 43u);
  EXPECT_MODE(fs::Dir(key_path_), 0700);
  EXPECT_MODE(key_path_, 0600);
  std::string blob1 = *fs::ReadFile(key_path_);
  auto again = EnsureKey(key_path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *pub);
  EXPECT_NE(*fs::ReadFile(key_path_), blob1);  // protected afresh
  EXPECT_EQ(protectedsecret::Read(key_path_)->size(), 32u);
}

TEST_F(CredentialCryptoTest, OpensSealedEnvelopesAndRejectsTampering) {
  auto pub = EnsureKey(key_path_);
  ASSERT_TRUE(pub.ok());
  std::string form = Seal(*pub, R"({"password":"hunter2"})");
  Envelope env;
  ASSERT_TRUE(Decode(form, &env).ok());
  auto plain = Decrypt(key_path_, env);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"password":"hunter2"})");

  Envelope tampered = env;
  std::string ct = *base::Base64RawDecode(env.Ciphertext);
  ct[0] ^= 1;
  tampered.Ciphertext = base::Base64RawEncode(ct);
  auto bad = Decrypt(key_path_, tampered);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "credential envelope rejected");

  Envelope short_nonce = env;
  short_nonce.Nonce = base::Base64RawEncode("0123456789a");
  EXPECT_FALSE(Decrypt(key_path_, short_nonce).ok());

  // Sealed to another machine's key.
  auto other = PrivateKey::Generate();
  auto foreign = DecryptWithKey(&other, env);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "credential envelope rejected");

  auto none = DecryptWithKey(nullptr, env);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "credential private key is unavailable");
}

// The broker side of this module against the agent side: every envelope opens, each has its own
// one-time key and nonce, and nothing of the plaintext shows in the transport form.
TEST_F(CredentialCryptoTest, SealOpensWithTheAnnouncedKeyOnly) {
  auto pub = EnsureKey(key_path_);
  ASSERT_TRUE(pub.ok());
  const std::string plain = R"({"password":"correct horse"})";
  auto first = credentialcrypto::Seal(*pub, plain);
  auto second = credentialcrypto::Seal(*pub, plain);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->find('='), std::string::npos);
  Envelope a, b;
  ASSERT_TRUE(Decode(*first, &a).ok());
  ASSERT_TRUE(Decode(*second, &b).ok());
  EXPECT_NE(a.EphemeralPublic, b.EphemeralPublic);
  EXPECT_NE(a.Nonce, b.Nonce);
  EXPECT_EQ(base::Base64RawDecode(a.Nonce)->size(), 12u);
  EXPECT_EQ(*Decrypt(key_path_, a), plain);
  EXPECT_EQ(*Decrypt(key_path_, b), plain);
  EXPECT_EQ(base::Base64RawDecode(*first)->find("correct horse"), std::string::npos);
  auto other = PrivateKey::Generate();
  EXPECT_EQ(DecryptWithKey(&other, a).error().Text(), "credential envelope rejected");

  for (const std::string& bad : {std::string(""), std::string("AAAA"), *pub + "=", *pub + "AA"}) {
    auto r = credentialcrypto::Seal(bad, plain);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid credential public key");
  }
}

TEST_F(CredentialCryptoTest, TransportFormAndKeyFileErrors) {
  Envelope env;
  std::string padded = base::Base64Encode(R"({"nonce":"x"})");  // 13 bytes: ends in "=="
  ASSERT_TRUE(padded.ends_with("=="));
  EXPECT_FALSE(Decode(padded, &env).ok());
  EXPECT_TRUE(Decode(padded.substr(0, padded.size() - 2), &env).ok());
  EXPECT_EQ(env.Nonce, "x");
  EXPECT_FALSE(Decode(base::Base64RawEncode("not json"), &env).ok());
}

TEST_F(CredentialCryptoTest, AKeyThatNoLongerOpensIsKeptAsideAndReplaced) {
  auto first = EnsureKey(key_path_);
  ASSERT_TRUE(first.ok());
  // The blob no longer opens here: on Linux the machine key is lost and a new one protects from
  // now on; on Windows the blob is not this machine's (cut short).
  if (platform::testing::kPosix) {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "new-machine/key"));
  } else {
    std::string blob = *fs::ReadFile(key_path_);
    blob.resize(blob.size() / 2);  // cut: Wine's DPAPI does not check a changed byte
    ASSERT_TRUE(fs::WriteFile(key_path_, blob, fs::kPrivate).ok());
  }
  std::string old_blob = *fs::ReadFile(key_path_);
  std::string aside;
  auto second = EnsureKey(key_path_, &aside);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(*second, *first);
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(aside.starts_with(key_path_ + ".unreadable-"));
  EXPECT_EQ(*fs::ReadFile(aside), old_blob);  // kept as it was
  EXPECT_EQ(*EnsureKey(key_path_, &aside), *second);
  EXPECT_TRUE(aside.empty());

  // A damaged file and a key of the wrong length are kept aside too, under names of their own.
  ASSERT_TRUE(fs::WriteFile(key_path_, std::string(60, 'x'), fs::kPrivate).ok());
  ASSERT_TRUE(EnsureKey(key_path_, &aside).ok());
  EXPECT_EQ(*fs::ReadFile(aside), std::string(60, 'x'));
  ASSERT_TRUE(protectedsecret::Write(key_path_, "short").ok());
  ASSERT_TRUE(EnsureKey(key_path_, &aside).ok());
  EXPECT_EQ(*protectedsecret::Read(aside), "short");
  EXPECT_EQ(fs::ListDir(fs::Dir(key_path_))->size(), 4u);

  // A file that cannot be read at all is an error and stays.
  ASSERT_TRUE(fs::Remove(key_path_).ok());
  ASSERT_TRUE(fs::MkdirAll(key_path_, fs::kPrivate).ok());  // a directory in its place
  auto unreadable = EnsureKey(key_path_, &aside);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(fs::Stat(key_path_)->is_dir);
}

}  // namespace
}  // namespace zelkaro::credentialcrypto
