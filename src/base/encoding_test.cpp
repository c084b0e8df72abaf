#include "base/encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelkaro::base {
namespace {

TEST(Base64Test, RoundTripsBothForms) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64RawDecode(Base64RawEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64RawEncode("fo"), "Zm8");
}

TEST(Base64Test, StrictDecodingRefusesOtherForms) {
  struct Case {
    const char* text;
    bool padded;
  } bad[] = {
      {"Zm8", true},     // padding missing
      {"Zm8=", false},   // padding present in the raw form
      {"Zm 8=", true},   // white space
      {"Zm8=\n", true},  // line feed
      {"Zm9=", true},    // non-zero unused bits
      {"Z===", true},    // too much padding
      {"Z", false},      // impossible length
      {"Zm-8", false},   // URL alphabet
  };
  for (const auto& c : bad) {
    auto r = c.padded ? Base64Decode(c.text) : Base64RawDecode(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
    }
  }
}

TEST(HashTest, Sha256AndHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g").ok());
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace zelkaro::base

#include "base/aead.h"

namespace zelkaro::base {
namespace {

TEST(AeadTest, SealOpenAndTamper) {
  std::string key = RandomBytes(32), nonce = RandomBytes(12);
  auto sealed = AesGcmSeal(key, nonce, "secret", "ctx");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 6u + 16u);
  EXPECT_EQ(*AesGcmOpen(key, nonce, *sealed, "ctx"), "secret");
  std::string bad = *sealed;
  bad[0] ^= 1;
  auto r = AesGcmOpen(key, nonce, bad, "ctx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "message authentication failed");
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, "other").ok());
  EXPECT_FALSE(AesGcmOpen(RandomBytes(32), nonce, *sealed, "ctx").ok());
  EXPECT_FALSE(AesGcmSeal(key, "short", "x").ok());
}

}  // namespace
}  // namespace zelkaro::base
