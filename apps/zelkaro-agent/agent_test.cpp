#include "agent.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace zelkaro::agent {
namespace {

TEST(AgentPathsTest, KeyFileNamesByOperatingSystem) {
  using platform::fs::Join;
  struct Case {
    const char* os;
    std::string identity;
    std::string transport;
  } cases[] = {
      {"windows", "agent-key.dpapi", "transport-key.dpapi"},
      {"plan9", "agent-key.dpapi", "transport-key.dpapi"},
      {"linux", "agent-key.root-only", "transport-key.root-only"},
      {"darwin", "agent-key.root-only", "transport-key.root-only"},
      {"freebsd", "agent-key.root-only", "transport-key.root-only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentIdentityKeyPathForOS("/s", c.os), Join(Join("/s", "secrets"), c.identity))
        << c.os;
    EXPECT_EQ(agentTransportKeyPathForOS("/s", c.os), Join(Join("/s", "vault"), c.transport))
        << c.os;
  }
}

TEST(AgentPathsTest, BrokerOverride) {
  struct Case {
    const char* url;
    const char* want_url;  // nullptr: refused
    const char* want_name;
  } cases[] = {
      {"wss://broker.example.com:8443/v1/agent", "wss://broker.example.com:8443/v1/agent",
       "broker.example.com"},
      {"WSS://[::1]:9443/v1/agent", "wss://[::1]:9443/v1/agent", "::1"},
      {"https://broker.example.com/v1/agent", nullptr, nullptr},
      {"wss:///v1/agent", nullptr, nullptr},
      {"broker.example.com", nullptr, nullptr},
      {"wss://h:x/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto ep = brokerOverrideEndpoint(c.url);
    if (c.want_url == nullptr) {
      ASSERT_FALSE(ep.ok()) << c.url;
      EXPECT_EQ(ep.error().Text(), "-broker must be a valid wss URL");
    } else {
      ASSERT_TRUE(ep.ok()) << c.url;
      EXPECT_EQ(ep->URL, c.want_url);
      EXPECT_EQ(ep->TLSServerName, c.want_name);
    }
  }
}

TEST(AgentPathsTest, DevelopmentTimings) {
  auto t = TimingsFromText("auth_retry=1s, backoff_max=2s,read_deadline=1500ms,ping=500ms");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->auth_retry, std::chrono::seconds(1));
  EXPECT_EQ(t->backoff_max, std::chrono::seconds(2));
  EXPECT_EQ(t->read_deadline, std::chrono::milliseconds(1500));
  EXPECT_EQ(t->ping_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(t->backoff_initial, std::chrono::seconds(1));
  EXPECT_EQ(TimingsFromText("")->auth_retry, std::chrono::seconds(30));
  EXPECT_FALSE(TimingsFromText("ping=0s").ok());
  EXPECT_FALSE(TimingsFromText("nap=1s").ok());
  EXPECT_FALSE(TimingsFromText("ping=25h").ok());
  EXPECT_FALSE(TimingsFromText("ping=1d").ok());
}

}  // namespace
}  // namespace zelkaro::agent
