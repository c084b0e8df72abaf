// The agent's start-up as a user meets it: version switches, flag errors, configuration errors.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {
namespace fs = platform::fs;

class StartupTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"ProgramData=" + tmp_.Sub("pd"), "ZELKARO_MACHINE_KEY_FILE=" + tmp_.Sub("mk/key"),
            "INVOCATION_ID=", "NOTIFY_SOCKET="};
  }
  CommandResult Agent(std::vector<std::string> args) {
    args.insert(args.begin(), AgentBin());
    return RunCommand(args, Env(), 60s);
  }
  TempDir tmp_;
};

TEST_F(StartupTest, VersionSwitchesTouchNothing) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"-version"},
                                             {"-config", "/nonexistent.json", "--version"},
                                             {"-nope", "-version"}}) {
    auto r = Agent(args);
    EXPECT_EQ(r.exit_code, 0) << args.back();
    EXPECT_EQ(r.out, "0.9.0\n");
    EXPECT_FALSE(fs::Exists(tmp_.Sub("pd"))) << "state directory created";
  }
  // The flag form with an explicit value goes through the parser, after the state directory.
  auto r = Agent({"-version=true"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0.9.0\n");
  EXPECT_EQ(fs::Stat(tmp_.Sub("pd/Brackwell/Zelkaro"))->mode, 0700);
  EXPECT_FALSE(fs::Exists(tmp_.Sub("pd/Brackwell/Zelkaro/agent.log")));
}

TEST_F(StartupTest, FlagErrorsExitTwoWithUsage) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"-nope"}, {"-config"}, {"--parent-pid=x"}}) {
    auto r = Agent(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_NE(r.err.find("Usage of zelkaro-agent:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-ledger string"), std::string::npos);
  }
  auto missing = Agent({"-apply-update"});
  EXPECT_EQ(missing.exit_code, 2);  // the target flag needs a value
  auto empty = Agent({"-apply-update", ""});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("missing update target"), std::string::npos) << empty.err;
}

TEST_F(StartupTest, InvalidConfigurationsExitOneWithTheMessage) {
  std::string base_server = R"("server":{"address":"127.0.0.1","port":8443})";
  auto doc = [&](const std::string& id, const std::string& name, const std::string& server,
                 const std::string& extra) {
    return "{\"agent_id\":\"" + id + "\",\"machine_name\":\"" + name + "\"," + server +
           ",\"file_transfer\":{\"enabled\":false,\"roots\":[],\"max_bytes\":0},"
           "\"update\":{\"enabled\":false,\"public_key_file\":\"\"},\"metadata\":{}" +
           extra + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {doc("A_bad", "m", base_server, ""),
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {doc("a_ok", " ", base_server, ""), "machine_name must contain 1 to 128 characters"},
      {doc("a_ok", "m", R"("server":{"address":"wss://h/x","port":1})", ""),
       "server.address must be an IP address or FQDN without a scheme or path"},
      {doc("a_ok", "m", R"("server":{"address":"h","port":0})", ""), "server.port is required"},
      {doc("a_ok", "m", R"("server":{"address":"h","port":1,"path":"x"})", ""),
       "server.path must start with /"},
      {doc("a_ok", "m", base_server, R"(,"servers":[{"address":"","port":1}])"),
       "servers[0]: server.address must be an IP address or FQDN without a scheme or path"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server +
           R"(,"file_transfer":{"enabled":true,"roots":[],"max_bytes":1}})",
       "file_transfer.roots is required when enabled"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server +
           R"(,"file_transfer":{"enabled":true,"roots":["/x"],"max_bytes":10737418241}})",
       "file_transfer.max_bytes must be between 1 and 10737418240"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server + R"(,"update":{"enabled":true}})",
       "update.public_key_file is required when updates are enabled"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server +
           R"(,"metadata":{"customer_name":")" + std::string(129, 'c') + R"("}})",
       "metadata customer_name or tags exceed limits"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server +
           R"(,"metadata":{"tags":["a\nb"]}})",
       "invalid metadata tag"},
      {R"({"agent_id":"a_ok","machine_name":"m",)" + base_server +
           R"(,"metadata":{"tags":["X","x"]}})",
       "duplicate metadata tag"},
      {doc("a_ok", "m", base_server, R"(,"surprise":true)"),
       "agent config: json: unknown field \"surprise\""},
      {"{not json", "agent config: invalid JSON"},
  };
  for (const auto& c : cases) {
    std::string path = tmp_.Sub("agent.json");
    ASSERT_TRUE(fs::WriteFile(path, c.text, fs::kPrivate).ok());
    auto r = Agent({"-config", path, "-ca", tmp_.Sub("no-ca.pem")});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << "want: " << c.message << "\ngot: " << r.err;
  }
  // The log file gets the start line and the fatal line too.
  std::string log = *fs::ReadFile(tmp_.Sub("pd/Brackwell/Zelkaro/agent.log"));
  EXPECT_NE(log.find("agent starting version=0.9.0 base_dir="), std::string::npos);
  EXPECT_NE(log.find("duplicate metadata tag"), std::string::npos);

  // A missing file, an identifier override that fails validation, a bad -broker override.
  auto missing = Agent({"-config", tmp_.Sub("missing.json")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos);
  ASSERT_TRUE(
      fs::WriteFile(tmp_.Sub("agent.json"), doc("a_ok", "m", base_server, ""), fs::kPrivate).ok());
  auto bad_id = Agent({"-config", tmp_.Sub("agent.json"), "-id", "bad id"});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_NE(bad_id.err.find("agent_id must start with a_"), std::string::npos);
  auto bad_broker = Agent({"-config", tmp_.Sub("agent.json"), "-broker", "https://h/"});
  EXPECT_EQ(bad_broker.exit_code, 1);
  EXPECT_NE(bad_broker.err.find("-broker must be a valid wss URL"), std::string::npos);
}

TEST_F(StartupTest, LogLineFormat) {
  ASSERT_TRUE(fs::WriteFile(tmp_.Sub("agent.json"), "{}", fs::kPrivate).ok());
  auto r = Agent({"-config", tmp_.Sub("agent.json")});
  EXPECT_EQ(r.exit_code, 1);
  // "YYYY/MM/DD HH:MM:SS.micros message"
  ASSERT_GE(r.err.size(), 27u);
  const std::string& line = r.err;
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line[26], ' ');
  EXPECT_EQ(line.substr(27, 14), "agent starting");
}

}  // namespace
}  // namespace zelkaro::itest
