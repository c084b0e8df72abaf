#include "agentconfig/agentconfig.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace zelkaro::agentconfig {
namespace {

std::string Valid(const std::string& extra_server = "") {
  return R"({"agent_id":"a_host-01","machine_name":"Host 01","server":{"address":"broker.example.com","port":443)" +
         extra_server +
         R"(},"file_transfer":{"enabled":false,"roots":[],"max_bytes":0},"update":{"enabled":false,"public_key_file":""},"metadata":{}})";
}

Config Parse(const std::string& text) {
  Config c;
  auto st = base::json::Unmarshal(text, c, base::json::ReadOptions{.strict = true});
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  return c;
}

TEST(ValidateTest, RulesAndMessages) {
  const std::string id61 = "a_" + std::string(61, 'x');
  struct Case {
    const char* name;
    std::function<void(Config&)> mutate;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"id 63 chars", [&](Config& c) { c.AgentID = id61; }, ""},
      {"id 64 chars", [&](Config& c) { c.AgentID = id61 + "x"; },
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"capital A", [](Config& c) { c.AgentID = "A_x"; },
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"hyphen after a", [](Config& c) { c.AgentID = "a-x"; },
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"inner space", [](Config& c) { c.AgentID = "a_x y"; },
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"trailing space", [](Config& c) { c.AgentID = "a_x "; },
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"name 128 in spaces", [](Config& c) { c.MachineName = "  " + std::string(128, 'm') + " "; },
       ""},
      {"name 129", [](Config& c) { c.MachineName = std::string(129, 'm'); },
       "machine_name must contain 1 to 128 characters"},
      {"name 43 three-byte chars",
       [](Config& c) {
         c.MachineName.clear();
         for (int i = 0; i < 43; ++i) c.MachineName += "\xE2\x82\xAC";
       },
       "machine_name must contain 1 to 128 characters"},
      {"blank name", [](Config& c) { c.MachineName = "   "; },
       "machine_name must contain 1 to 128 characters"},
      {"scheme in address", [](Config& c) { c.Server.Address = "wss://broker"; },
       "server.address must be an IP address or FQDN without a scheme or path"},
      {"path in address", [](Config& c) { c.Server.Address = "broker/v1"; },
       "server.address must be an IP address or FQDN without a scheme or path"},
      {"backslash in address", [](Config& c) { c.Server.Address = "broker\\x"; },
       "server.address must be an IP address or FQDN without a scheme or path"},
      {"port 0", [](Config& c) { c.Server.Port = 0; }, "server.port is required"},
      {"relative path", [](Config& c) { c.Server.Path = "v1/agent"; },
       "server.path must start with /"},
      {"bad second server",
       [](Config& c) {
         c.Servers.push_back(Server{"b", 0, "", ""});
       },
       "servers[0]: server.port is required"},
      {"transfer without roots",
       [](Config& c) {
         c.FileTransfer = {true, {}, 10};
       },
       "file_transfer.roots is required when enabled"},
      {"transfer 10 GiB",
       [](Config& c) {
         c.FileTransfer = {true, {"C:\\T"}, 10737418240LL};
       },
       ""},
      {"transfer above 10 GiB",
       [](Config& c) {
         c.FileTransfer = {true, {"C:\\T"}, 10737418241LL};
       },
       "file_transfer.max_bytes must be between 1 and 10737418240"},
      {"transfer 0 bytes",
       [](Config& c) {
         c.FileTransfer = {true, {"C:\\T"}, 0};
       },
       "file_transfer.max_bytes must be between 1 and 10737418240"},
      {"disabled transfer any size",
       [](Config& c) {
         c.FileTransfer = {false, {}, -5};
       },
       ""},
      {"update without key",
       [](Config& c) {
         c.Update = {true, "  "};
       },
       "update.public_key_file is required when updates are enabled"},
      {"32 tags",
       [](Config& c) {
         for (int i = 0; i < 32; ++i) c.Metadata.Tags.push_back("t" + std::to_string(i));
       },
       ""},
      {"33 tags",
       [](Config& c) {
         for (int i = 0; i < 33; ++i) c.Metadata.Tags.push_back("t" + std::to_string(i));
       },
       "metadata customer_name or tags exceed limits"},
      {"long customer", [](Config& c) { c.Metadata.CustomerName = std::string(129, 'c'); },
       "metadata customer_name or tags exceed limits"},
      {"tag with line feed", [](Config& c) { c.Metadata.Tags = {"a\nb"}; }, "invalid metadata tag"},
      {"blank tag", [](Config& c) { c.Metadata.Tags = {"  "}; }, "invalid metadata tag"},
      {"tag of 65 bytes", [](Config& c) { c.Metadata.Tags = {std::string(65, 't')}; },
       "invalid metadata tag"},
      {"duplicate tags",
       [](Config& c) {
         c.Metadata.Tags = {"Prod", " prod "};
       },
       "duplicate metadata tag"},
  };
  for (const auto& c : cases) {
    Config cfg = Parse(Valid());
    c.mutate(cfg);
    auto st = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << (st.ok() ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ValidateTest, Normalises) {
  Config cfg = Parse(Valid());
  cfg.MachineName = "  box  ";
  cfg.Server.Address = " broker.example.com ";
  cfg.Server.TLSServerName = " tls.example.com\t";
  cfg.Metadata.CustomerName = " Acme ";
  cfg.Metadata.Tags = {" Prod ", "EU"};
  ASSERT_TRUE(cfg.Validate().ok());
  EXPECT_EQ(cfg.MachineName, "box");
  EXPECT_EQ(cfg.Server.Address, "broker.example.com");
  EXPECT_EQ(cfg.Server.TLSServerName, "tls.example.com");
  EXPECT_EQ(cfg.Server.Path, "/v1/agent");
  EXPECT_EQ(cfg.Metadata.CustomerName, "Acme");
  EXPECT_EQ(cfg.Metadata.Tags, (std::vector<std::string>{"prod", "eu"}));

  // The text rules cover all of Unicode: white space and letters beyond ASCII.
  cfg.MachineName = "\u3000Praxis M\u00FCller\u00A0";
  cfg.Metadata.CustomerName = "Acme\u2009";
  cfg.Metadata.Tags = {"\u00A0\u00C4RZTE", "\u00C9t\u00C9"};
  ASSERT_TRUE(cfg.Validate().ok());
  EXPECT_EQ(cfg.MachineName, "Praxis M\u00FCller");
  EXPECT_EQ(cfg.Metadata.CustomerName, "Acme");
  EXPECT_EQ(cfg.Metadata.Tags, (std::vector<std::string>{"\u00E4rzte", "\u00E9t\u00E9"}));
  cfg.Metadata.Tags = {"\u00C4rzte", "\u00E4RZTE\u2003"};
  ASSERT_FALSE(cfg.Validate().ok());
  EXPECT_EQ(cfg.Validate().error().Text(), "duplicate metadata tag");
}

TEST(EndpointsTest, OrderDuplicatesAndLegacyExpansion) {
  // An empty primary takes the first secondary; it is listed once.
  Config a = Parse(R"({"agent_id":"a_x","machine_name":"m","server":{"address":"","port":0},
      "servers":[{"address":"b.example.com","port":8443}],"file_transfer":{"enabled":false,"roots":null,"max_bytes":0},
      "update":{"enabled":false,"public_key_file":""},"metadata":{}})");
  ASSERT_TRUE(a.Validate().ok());
  EXPECT_EQ(a.BrokerEndpoints(),
            (std::vector<Endpoint>{{"wss://b.example.com:8443/v1/agent", "b.example.com"}}));

  Config b = Parse(Valid());
  b.Server = {"::1", 443, "", ""};
  b.Servers = {{"Broker.Example.com", 443, "/v1/Agent", ""},
               {"broker.example.com", 443, "/v1/agent", ""}};
  ASSERT_TRUE(b.Validate().ok());
  auto eps = b.BrokerEndpoints();
  ASSERT_EQ(eps.size(), 2u);  // the variant that differs only in letter case is dropped
  EXPECT_EQ(eps[0].URL, "wss://[::1]:443/v1/agent");
  EXPECT_EQ(eps[0].TLSServerName, "::1");

  EXPECT_EQ(eps[1].URL, "wss://Broker.Example.com:443/v1/Agent");

  Config legacy = Parse(Valid());
  legacy.Server.Address = LegacyBrokerHost();
  ASSERT_TRUE(legacy.Validate().ok());
  auto l = legacy.BrokerEndpoints();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].URL, std::string("wss://") + LegacyBrokerHost() + ":443/v1/agent");
  EXPECT_EQ(l[1], (Endpoint{std::string("wss://") + DefaultPrimaryBrokerHost() + ":443/v1/agent",
                            DefaultPrimaryBrokerHost()}));
  EXPECT_EQ(l[2].TLSServerName, DefaultSecondaryBrokerHost());
  legacy.Server.Port = 8443;
  EXPECT_EQ(legacy.BrokerEndpoints().size(), 1u);

  Config escaped = Parse(Valid(R"(,"path":"/v1/a b?c")"));
  ASSERT_TRUE(escaped.Validate().ok());
  EXPECT_EQ(escaped.BrokerURL(), "wss://broker.example.com:443/v1/a%20b%3Fc");
}

TEST(LoadTest, FileErrorsAndStrictDecoding) {
  auto dir = platform::fs::MakeTempDir("zk-cfg-");
  ASSERT_TRUE(dir.ok());
  std::string path = platform::fs::Join(*dir, "agent.json");

  auto missing = Load(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {Valid(R"(,"extra":1)"), "agent config: json: unknown field \"extra\""},
      {"{\"agent_id\":", "agent config: invalid JSON"},
      {Valid(R"(,"port":70000)"), "agent config: json: cannot unmarshal number 70000"},
      {R"({"agent_id":"a_x","machine_name":"m","server":{"address":"h","port":"443"}})",
       "agent config: json: cannot unmarshal string into field server.port of type uint16"},
      {R"({"AGENT_ID":"a_x","Machine_Name":"m","SERVER":{"Address":"h","PORT":1}})", ""},
      {R"({"agent_id":"a_x","machine_name":"m","server":{"address":"h/x","port":1}})",
       "server.address must be an IP address or FQDN without a scheme or path"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::fs::WriteFile(path, c.text, platform::fs::kPrivate).ok());
    auto cfg = Load(path);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << c.text << ": " << (cfg.ok() ? "" : cfg.error().Text());
    } else {
      ASSERT_FALSE(cfg.ok()) << c.text;
      EXPECT_EQ(cfg.error().Text().substr(0, c.error.size()), c.error) << cfg.error().Text();
    }
  }
  ASSERT_TRUE(platform::fs::RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace zelkaro::agentconfig
