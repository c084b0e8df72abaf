#include "operatorauth/operatorauth.h"

#include <gtest/gtest.h>

namespace zelkaro::operatorauth {
namespace {

TEST(ClearTest, ZeroesTheBufferInPlace) {
  std::string secret = "bootstrap-token-" + std::string(64, 'x') + "\n";
  const size_t length = secret.size();
  const char* bytes = secret.data();
  Clear(secret);
  EXPECT_TRUE(secret.empty());
  // The storage is still the string's own (emptying keeps it), so what it held can be read.
  ASSERT_EQ(secret.data(), bytes);
  ASSERT_GE(secret.capacity(), length);
  for (size_t i = 0; i < length; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

}  // namespace
}  // namespace zelkaro::operatorauth
