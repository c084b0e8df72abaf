#include "net/tls.h"

#include <gtest/gtest.h>

#include "net/testing.h"
#include "pki/pem.h"

namespace zelkaro::net {
namespace {

TEST(TlsTest, CountPemCertificates) {
  auto a = testing::TestCa::Create("A");
  auto b = testing::TestCa::Create("B");
  ASSERT_TRUE(a.ok() && b.ok());
  auto key = a->key().ToPkcs8Pem();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(CountPemCertificates(""), 0);
  EXPECT_EQ(CountPemCertificates("not a pem file"), 0);
  EXPECT_EQ(CountPemCertificates(*key), 0);
  EXPECT_EQ(CountPemCertificates(a->ca_pem()), 1);
  // Blocks that do not parse do not count; others do.
  EXPECT_EQ(CountPemCertificates(a->ca_pem() + pki::EncodePem("CERTIFICATE", "junk") + *key +
                                 b->ca_pem()),
            2);
}

}  // namespace
}  // namespace zelkaro::net
