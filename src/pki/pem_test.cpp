#include "pki/pem.h"

#include <gtest/gtest.h>

namespace zelkaro::pki {
namespace {

TEST(PemTest, EncodeDecodeRoundTrip) {
  std::string der(200, '\0');
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 7);
  std::string pem = EncodePem("CERTIFICATE", der);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  // Lines of 64 characters.
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);

  auto block = DecodePemBlock("junk before\n" + pem + "trailer");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "CERTIFICATE");
  EXPECT_EQ(block->bytes, der);
}

TEST(PemTest, SkipsMalformedBlocksAndReadsAllInOrder) {
  std::string text =
      "-----BEGIN A-----\nAAEC\n-----END B-----\n"  // mismatched END: skipped
      "-----BEGIN A-----\n!!!!\n-----END A-----\n"  // bad Base64: skipped
      "-----BEGIN ONE-----\r\nAAEC\r\n-----END ONE-----\r\n"
      "-----BEGIN TWO-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\nAwQ=\n-----END TWO-----\n"
      "-----BEGIN THREE-----\nAAEC";  // no END: skipped
  auto blocks = DecodePemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "ONE");
  EXPECT_EQ(blocks[0].bytes, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(blocks[1].type, "TWO");
  EXPECT_EQ(blocks[1].bytes, std::string("\x03\x04", 2));
}

TEST(PemTest, NoBlock) {
  EXPECT_FALSE(DecodePemBlock(""));
  EXPECT_FALSE(DecodePemBlock("not pem at all"));
  // BEGIN must start a line.
  EXPECT_FALSE(DecodePemBlock("x-----BEGIN A-----\nAAEC\n-----END A-----\n"));
  // A BEGIN marker with nothing after it on its line.
  EXPECT_FALSE(DecodePemBlock("-----BEGIN \nAAEC\n-----END A-----\n"));
  EXPECT_FALSE(DecodePemBlock("-----BEGIN \t\r\n"));
}

}  // namespace
}  // namespace zelkaro::pki
