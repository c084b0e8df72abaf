#include "platform/logon.h"

#include <gtest/gtest.h>

#include "platform/testing/os.h"

namespace zelkaro::platform {
namespace {

TEST(LogonTest, WrongCredentialsAreRefused) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine's LogonUser accepts any credentials";
  // No such account exists; PAM refuses it like a wrong password.
  auto token = LogonUser("zelkaro-no-such-user", ".", "not-the-password");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(base::ErrorKind::kPermission)) << token.error().Text();
  EXPECT_EQ(token.error().Text().find("not-the-password"), std::string::npos);
  EXPECT_EQ(LogonUser("", ".", "x").error().Text(), "logon: empty user name");
}

}  // namespace
}  // namespace zelkaro::platform
