#include <gtest/gtest.h>

#include "executor/executor.h"
#include "platform/logon.h"
#include "platform/system.h"

namespace zelkaro::executor {
namespace {

using namespace std::chrono_literals;

TEST(RunAsTest, TokenRunsTheProcessAsThatUser) {
  if (!platform::IsElevated()) GTEST_SKIP() << "switching users needs root";
  platform::UserToken nobody;
  nobody.name = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.groups = {65534};
  nobody.home = "/nonexistent";
  auto r =
      executor::Run(base::Context::Background(), "/bin/sh",
                    {"-c", "id -u; id -g; id -G; echo $HOME $USER $LOGNAME"}, "", 5s, 0, &nobody);
  EXPECT_EQ(r.State, "succeeded") << r.Stderr;
  EXPECT_EQ(r.Stdout, "65534\n65534\n65534\n/nonexistent nobody nobody\n");
}

}  // namespace
}  // namespace zelkaro::executor
