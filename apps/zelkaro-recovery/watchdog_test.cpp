#include "watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkaro::recovery {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryURLTest, ReplacesOnlyThePath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://broker.example:8443/v1/agent", "wss://broker.example:8443/v1/recovery"},
      {"wss://broker.example/", "wss://broker.example/v1/recovery"},
      {"wss://[::1]:9000/a/b/c", "wss://[::1]:9000/v1/recovery"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryURL(c.in), c.want) << c.in;
}

TEST(SessionLoopTest, EndpointsAreTriedRoundRobinWithAPauseAfterEveryPass) {
  // A's identity fails, B's session ends; then both again, until the fifth pause stops the loop.
  std::vector<std::string> attempts;
  std::vector<std::chrono::milliseconds> pauses;
  SessionLoop loop;
  loop.endpoints = {{"wss://a.example:8443/v1/agent", "a.example"},
                    {"wss://b.example:8443/v1/agent", "b.example"}};
  loop.ensure = [&](const agentconfig::Endpoint& ep) -> base::Status {
    attempts.push_back("ensure " + ep.TLSServerName);
    if (ep.TLSServerName == "a.example") return base::Error("no identity");
    return base::Ok();
  };
  loop.session = [&](const agentconfig::Endpoint&, const std::string& url) -> base::Status {
    attempts.push_back("session " + url);
    return base::Error("closed");
  };
  loop.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return pauses.size() < 5;
  };
  runSessionLoop(loop, base::Context::Background());
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "ensure a.example",
                          "ensure b.example",
                          "session wss://b.example:8443/v1/recovery",
                          "ensure a.example",
                          "ensure b.example",
                          "session wss://b.example:8443/v1/recovery",
                          "ensure a.example",
                      }));
  for (auto d : pauses) {
    EXPECT_GE(d, 3s);
    EXPECT_LE(d, 10s);
  }
}

TEST(SessionLoopTest, PausesSpreadOverThreeToTenSeconds) {
  std::vector<bool> seen(11, false);
  for (int i = 0; i < 2000; ++i) {
    auto d = sessionPause();
    ASSERT_EQ(d.count() % 1000, 0);
    auto s = d.count() / 1000;
    ASSERT_GE(s, 3);
    ASSERT_LE(s, 10);
    seen[static_cast<size_t>(s)] = true;
  }
  for (int s = 3; s <= 10; ++s) EXPECT_TRUE(seen[static_cast<size_t>(s)]) << s;
}

}  // namespace
}  // namespace zelkaro::recovery
