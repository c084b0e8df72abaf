#include "configtool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "platform/testing/os.h"

namespace zelkaro::configtool {
namespace {

namespace fs = platform::fs;
using base::Error;
using base::ErrorKind;

class TempDir {
 public:
  TempDir() {
    auto dir = fs::MakeTempDir("configtool-test-");
    EXPECT_TRUE(dir.ok());
    path_ = dir.ok() ? *dir : "/nonexistent";
  }
  ~TempDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return fs::Join(path_, name); }

 private:
  std::string path_;
};

void Touch(const std::string& path, const std::string& content = "x") {
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), fs::kPrivate).ok());
  ASSERT_TRUE(fs::WriteFile(path, content, fs::kPrivate).ok());
}

std::vector<std::string> Entries(const std::string& dir) {
  auto list = fs::ListDir(dir);
  EXPECT_TRUE(list.ok());
  auto names = list.ok() ? *list : std::vector<std::string>{};
  std::sort(names.begin(), names.end());
  return names;
}

Options Parse(const std::vector<std::string>& args) {
  base::FlagSet flags("zelkaro-config");
  Options opts;
  RegisterFlags(flags, &opts);
  auto st = flags.Parse(args);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return opts;
}

// ----- flags -----

TEST(Flags, DefaultsAndHelp) {
  base::FlagSet flags("zelkaro-config");
  Options opts;
  RegisterFlags(flags, &opts);
  ASSERT_TRUE(flags.Parse({}).ok());
  EXPECT_EQ(opts.out, "agent.json");
  EXPECT_EQ(opts.agent_id, "");
  EXPECT_EQ(opts.machine_name, "");
  EXPECT_EQ(opts.server, agentconfig::DefaultPrimaryBrokerHost());
  EXPECT_EQ(opts.port, 443u);
  EXPECT_EQ(opts.tls_server_name, agentconfig::DefaultPrimaryBrokerHost());
  EXPECT_EQ(opts.secondary_server, agentconfig::DefaultSecondaryBrokerHost());
  EXPECT_EQ(opts.secondary_tls_server_name, agentconfig::DefaultSecondaryBrokerHost());
  EXPECT_EQ(opts.customer, "");
  EXPECT_FALSE(opts.prepare_services);
  EXPECT_EQ(opts.state_root, "");

  const std::string primary = agentconfig::DefaultPrimaryBrokerHost();
  const std::string secondary = agentconfig::DefaultSecondaryBrokerHost();
  const std::string expected =
      "Usage of zelkaro-config:\n"
      "  -agent-id string\n    \tunique agent ID\n"
      "  -customer string\n    \tcustomer name\n"
      "  -machine-name string\n    \toperator-visible machine name\n"
      "  -out string\n    \tagent configuration output (default \"agent.json\")\n"
      "  -port uint\n    \tbroker port (default 443)\n"
      "  -prepare-services\n"
      "    \tremove legacy wrapper-based Agent services before MSI ownership\n"
      "  -secondary-server string\n    \tsecondary broker address; empty disables (default \"" +
      secondary + "\")\n" +
      "  -secondary-tls-server-name string\n    \tsecondary broker TLS server name (default \"" +
      secondary + "\")\n" + "  -server string\n    \tprimary broker address (default \"" + primary +
      "\")\n" + "  -state-root string\n    \tMSI-managed Agent data root\n" +
      "  -tls-server-name string\n    \tprimary broker TLS server name (default \"" + primary +
      "\")\n";
  EXPECT_EQ(flags.Usage(), expected);
}

TEST(Flags, ValuesAndErrors) {
  Options opts = Parse({"--agent-id=a_X", "-port", "8443",
                        "-secondary-server=", "-prepare-services", "--state-root", "/srv/state"});
  EXPECT_EQ(opts.agent_id, "a_X");
  EXPECT_EQ(opts.port, 8443u);
  EXPECT_EQ(opts.secondary_server, "");
  EXPECT_TRUE(opts.prepare_services);
  EXPECT_EQ(opts.state_root, "/srv/state");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-nope"}, {"-port", "-1"}, {"-port", "x"}, {"-out"}}) {
    base::FlagSet flags("zelkaro-config");
    Options o;
    RegisterFlags(flags, &o);
    EXPECT_FALSE(flags.Parse(args).ok()) << args[0];
  }
}

// ----- identifier derivation -----

TEST(DeriveAgentID, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"web-01", "a_WEB-01"},
      {"db.01", "a_DB_01"},
      {"Front Desk PC", "a_FRONT_DESK_PC"},
      {"..host..name..", "a_HOST_NAME"},
      {"_x_", "a_X"},
      {"a__b", "a_A__B"},           // underscores are kept, only other characters are replaced
      {"h\xc3\xa9llo", "a_H_LLO"},  // a multi-byte character is one run
      {"%%%", "a_"},
      {"", "a_"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(DeriveAgentID(host), want) << host;
}

// ----- record building -----

TEST(BuildConfig, TransferRootPerOs) {
  EXPECT_EQ(TransferRoot("windows"), "C:\\ProgramData\\Brackwell\\Zelkaro\\Transfer");
  EXPECT_EQ(TransferRoot("linux"), fs::Join(platform::StateDirectory(), "Transfer"));
}

TEST(BuildConfig, PortKeepsLowSixteenBits) {
  Options opts = Parse({"-port", "65979"});  // 0x101bb
  auto cfg = BuildConfig(opts, "host", "windows");
  EXPECT_EQ(cfg.Server.Port, 443);
  ASSERT_EQ(cfg.Servers.size(), 1u);
  EXPECT_EQ(cfg.Servers[0].Port, 443);
}

// ----- the written agent.json -----

class FixedHost {
 public:
  static Environment Env(std::optional<std::string> host, std::string os) {
    Environment env;
    env.host_name = [host]() -> base::Result<std::string> {
      if (!host) return Error("gethostname: no name");
      return *host;
    };
    env.connect_services = []() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
      return Error("no service manager in this test");
    };
    env.os = std::move(os);
    return env;
  }
};

struct RunOutcome {
  int code;
  std::string out;
  std::string err;
};

RunOutcome RunWith(const Options& opts, const Environment& env) {
  std::ostringstream out, err;
  int code = Run(opts, env, out, err);
  return {code, out.str(), err.str()};
}

// A fatal error line: local date and time, a space, the message.
void ExpectFatal(const RunOutcome& r, const std::string& message) {
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(r.err, kLine)) << r.err;
  EXPECT_TRUE(base::EndsWith(r.err, " " + message + "\n")) << r.err;
}

std::string Json(const std::string& agent_id, const std::string& machine,
                 const std::string& servers_block, const std::string& root,
                 const std::string& metadata) {
  return "{\n"
         "  \"agent_id\": \"" +
         agent_id +
         "\",\n"
         "  \"machine_name\": \"" +
         machine + "\",\n" + servers_block +
         "  \"file_transfer\": {\n"
         "    \"enabled\": true,\n"
         "    \"roots\": [\n"
         "      \"" +
         root +
         "\"\n"
         "    ],\n"
         "    \"max_bytes\": 10737418240\n"
         "  },\n"
         "  \"update\": {\n"
         "    \"enabled\": true,\n"
         "    \"public_key_file\": \"update-public-key.pem\"\n"
         "  },\n"
         "  \"metadata\": " +
         metadata +
         "\n"
         "}\n";
}

std::string ServerBlock(const std::string& address, int port, const std::string& tls) {
  return "  \"server\": {\n"
         "    \"address\": \"" +
         address +
         "\",\n"
         "    \"port\": " +
         std::to_string(port) +
         ",\n"
         "    \"path\": \"/v1/agent\",\n"
         "    \"tls_server_name\": \"" +
         tls +
         "\"\n"
         "  },\n";
}

TEST(Run, WritesAgentJson) {
  const std::string primary = agentconfig::DefaultPrimaryBrokerHost();
  const std::string secondary = agentconfig::DefaultSecondaryBrokerHost();
  const std::string win_root = "C:\\\\ProgramData\\\\Brackwell\\\\Zelkaro\\\\Transfer";
  // As agent.json writes it: a JSON string's content.
  std::string linux_root = base::json::Dump(base::json::Json(TransferRoot("linux")));
  linux_root = linux_root.substr(1, linux_root.size() - 2);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string host;
    std::string os;
    std::string want_file;
    std::string want_out;
  };
  const Case cases[] = {
      {"all flags with a secondary server and a customer",
       {"-agent-id", "a_WS-7", "-machine-name", "  Front Desk  ", "-server",
        " broker-a.example.net ", "-port", "8443", "-tls-server-name", "tls-a.example.net",
        "-secondary-server", "broker-b.example.net", "-secondary-tls-server-name",
        "tls-b.example.net", "-customer", " Acme & Co "},
       "ignored-host",
       "windows",
       Json("a_WS-7", "Front Desk",
            ServerBlock("broker-a.example.net", 8443, "tls-a.example.net") +
                "  \"servers\": [\n"
                "    {\n"
                "      \"address\": \"broker-b.example.net\",\n"
                "      \"port\": 8443,\n"
                "      \"path\": \"/v1/agent\",\n"
                "      \"tls_server_name\": \"tls-b.example.net\"\n"
                "    }\n"
                "  ],\n",
            win_root, "{\n    \"customer_name\": \"Acme & Co\"\n  }"),
       "configured agent_id=\"a_WS-7\" machine_name=\"Front Desk\" "
       "broker=broker-a.example.net:8443\n"},
      {"defaults with the identifier and name taken from the host",
       {},
       "web-01",
       "linux",
       Json("a_WEB-01", "web-01",
            ServerBlock(primary, 443, primary) +
                "  \"servers\": [\n"
                "    {\n"
                "      \"address\": \"" +
                secondary +
                "\",\n"
                "      \"port\": 443,\n"
                "      \"path\": \"/v1/agent\",\n"
                "      \"tls_server_name\": \"" +
                secondary +
                "\"\n"
                "    }\n"
                "  ],\n",
            linux_root, "{}"),
       "configured agent_id=\"a_WEB-01\" machine_name=\"web-01\" broker=" + primary + ":443\n"},
      {"empty secondary server",
       {"-agent-id", "a_X", "-secondary-server", "  ", "-machine-name", "m"},
       "h",
       "windows",
       Json("a_X", "m", ServerBlock(primary, 443, primary), win_root, "{}"),
       "configured agent_id=\"a_X\" machine_name=\"m\" broker=" + primary + ":443\n"},
      {"secondary server equal to the primary except for case",
       {"-server", "broker-a.example.net", "-secondary-server", " BROKER-A.Example.NET ",
        "-tls-server-name", "", "-customer", "  "},
       "db.01",
       "windows",
       Json("a_DB_01", "db.01",
            "  \"server\": {\n"
            "    \"address\": \"broker-a.example.net\",\n"
            "    \"port\": 443,\n"
            "    \"path\": \"/v1/agent\"\n"
            "  },\n",
            win_root, "{}"),
       "configured agent_id=\"a_DB_01\" machine_name=\"db.01\" broker=broker-a.example.net:443\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out_path = dir.Join("conf/sub/agent.json");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-out", out_path});
    auto r = RunWith(Parse(args), FixedHost::Env(c.host, c.os));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.want_out);
    auto data = fs::ReadFile(out_path);
    ASSERT_TRUE(data.ok()) << data.error().Text();
    EXPECT_EQ(*data, c.want_file);
    EXPECT_MODE(out_path, 0644);
    EXPECT_EQ(Entries(fs::Dir(out_path)), std::vector<std::string>{"agent.json"});
    // What is written is what the agent loads.
    auto loaded = agentconfig::Load(out_path);
    EXPECT_TRUE(loaded.ok()) << loaded.error().Text();
  }
}

TEST(Run, ValidationFailuresWriteNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> host;
    std::string message;
  };
  const Case cases[] = {
      {"port 0", {"-port", "0"}, "web-01", "server.port is required"},
      {"port whose low 16 bits are 0", {"-port", "65536"}, "web-01", "server.port is required"},
      {"host name without identifier characters",
       {},
       "%%%",
       "agent_id must start with a_ and contain only letters, digits, underscore, or hyphen"},
      {"host name lookup failure and no machine name",
       {"-agent-id", "a_X"},
       std::nullopt,
       "machine_name must contain 1 to 128 characters"},
      {"server with a scheme",
       {"-server", "wss://broker"},
       "h",
       "server.address must be an IP address or FQDN without a scheme or path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-out", dir.Join("agent.json")});
    auto r = RunWith(Parse(args), FixedHost::Env(c.host, "windows"));
    ExpectFatal(r, c.message);
    EXPECT_TRUE(Entries(dir.path()).empty());  // neither the file nor a temporary file
  }
}

TEST(Run, ExistingFile) {
  TempDir dir;
  const std::string out_path = dir.Join("agent.json");
  Touch(out_path, "old contents");

  // Without an identifier the file is kept as it is.
  auto r =
      RunWith(Parse({"-out", out_path, "-customer", "New"}), FixedHost::Env("web-01", "linux"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "preserving existing configuration " + out_path + "\n");
  EXPECT_EQ(*fs::ReadFile(out_path), "old contents");

  // A failing validation leaves it unchanged too.
  r = RunWith(Parse({"-out", out_path, "-agent-id", "a_NEW", "-port", "0"}),
              FixedHost::Env("web-01", "linux"));
  ExpectFatal(r, "server.port is required");
  EXPECT_EQ(*fs::ReadFile(out_path), "old contents");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"agent.json"});

  // With an identifier it is replaced by one built from the flags.
  r = RunWith(Parse({"-out", out_path, "-agent-id", "a_NEW"}), FixedHost::Env("web-01", "linux"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "configured agent_id=\"a_NEW\" machine_name=\"web-01\" broker=" +
                       std::string(agentconfig::DefaultPrimaryBrokerHost()) + ":443\n");
  auto loaded = agentconfig::Load(out_path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->AgentID, "a_NEW");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"agent.json"});

  // A blank identifier counts as none.
  r = RunWith(Parse({"-out", out_path, "-agent-id", "  "}), FixedHost::Env("web-01", "linux"));
  EXPECT_EQ(r.out, "preserving existing configuration " + out_path + "\n");
}

TEST(Run, OutputPathThatCannotBeExamined) {
  if (!platform::testing::kPosix) GTEST_SKIP() << "a symbolic link loop: POSIX links";
  TempDir dir;
  const std::string loop = dir.Join("agent.json");
  std::filesystem::create_symlink("agent.json", loop);  // a link to itself
  auto r = RunWith(Parse({"-out", loop}), FixedHost::Env("h", "linux"));
  ExpectFatal(r, "stat " + loop + ": too many levels of symbolic links");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"agent.json"});
}

TEST(Run, IdentityResetOnlyWithIdentifierAndStateRoot) {
  TempDir dir;
  const std::string state = dir.Join("state");
  const std::string out_path = dir.Join("agent.json");
  Touch(fs::Join(state, "cert.pem"));
  Touch(fs::Join(state, "secrets/agent-key.root-only"));
  Touch(fs::Join(state, "jobs.db"));

  // No identifier: nothing is reset, the new file is written from the host name.
  auto r = RunWith(Parse({"-out", out_path, "-state-root", state}), FixedHost::Env("h1", "linux"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::Exists(fs::Join(state, "cert.pem")));

  // Identifier without a state root: nothing is reset.
  r = RunWith(Parse({"-out", out_path, "-agent-id", "a_X"}), FixedHost::Env("h1", "linux"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::Exists(fs::Join(state, "cert.pem")));

  // Both: the reset happens and stays done even though validation then fails.
  r = RunWith(Parse({"-out", out_path, "-agent-id", "a_X", "-state-root", state, "-port", "0"}),
              FixedHost::Env("h1", "linux"));
  ExpectFatal(r, "server.port is required");
  EXPECT_FALSE(fs::Exists(fs::Join(state, "cert.pem")));
  EXPECT_FALSE(fs::Exists(fs::Join(state, "secrets/agent-key.root-only")));
  EXPECT_TRUE(fs::Exists(fs::Join(state, "jobs.db")));

  // A reset that fails is fatal before anything is written.
  TempDir other;
  ASSERT_TRUE(fs::MkdirAll(other.Join("state/cert.pem/inner"), fs::kPrivate).ok());
  r = RunWith(Parse({"-out", other.Join("agent.json"), "-agent-id", "a_X", "-state-root",
                     other.Join("state")}),
              FixedHost::Env("h1", "linux"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(base::Contains(r.err, " remove " + fs::Join(other.Join("state"), "cert.pem")))
      << r.err;
  EXPECT_FALSE(fs::Exists(other.Join("agent.json")));
}

// ----- identity reset -----

TEST(IdentityFiles, PerOs) {
  const std::vector<std::string> windows = {"cert.pem", "recovery-cert.pem",
                                            fs::Join("secrets", "agent-key.dpapi"),
                                            fs::Join("secrets", "recovery-key.dpapi")};
  std::vector<std::string> root_only = windows;
  root_only.push_back(fs::Join("secrets", "agent-key.root-only"));
  root_only.push_back(fs::Join("secrets", "recovery-key.root-only"));
  EXPECT_EQ(IdentityFiles("windows"), windows);
  EXPECT_EQ(IdentityFiles("plan9"), windows);
  EXPECT_EQ(IdentityFiles("linux"), root_only);
  EXPECT_EQ(IdentityFiles("darwin"), root_only);
  EXPECT_EQ(IdentityFiles("freebsd"), root_only);
}

TEST(ResetIdentity, RemovesInOrderAndSkipsMissing) {
  TempDir dir;
  const std::string root = dir.path();
  for (const char* name :
       {"cert.pem", "recovery-cert.pem", "secrets/recovery-key.dpapi",
        "secrets/agent-key.root-only", "secrets/watchdog-key.dpapi", "jobs.db"}) {
    Touch(fs::Join(root, name));
  }
  ASSERT_TRUE(resetIdentity(root, "linux").ok());
  EXPECT_EQ(Entries(root), (std::vector<std::string>{"jobs.db", "secrets"}));
  EXPECT_EQ(Entries(fs::Join(root, "secrets")), std::vector<std::string>{"watchdog-key.dpapi"});

  // Nothing there at all is fine, as is a missing root.
  EXPECT_TRUE(resetIdentity(root, "windows").ok());
  EXPECT_TRUE(resetIdentity(dir.Join("missing"), "windows").ok());
}

TEST(ResetIdentity, StopsAtFirstError) {
  TempDir dir;
  const std::string root = dir.path();
  Touch(fs::Join(root, "cert.pem"));
  Touch(fs::Join(root, "recovery-cert.pem"));
  // A non-empty directory in place of the third file cannot be removed.
  Touch(fs::Join(root, "secrets/agent-key.dpapi/inner"));
  Touch(fs::Join(root, "secrets/recovery-key.dpapi"));
  auto st = resetIdentity(root, "windows");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with(
      "remove " + fs::Join(fs::Join(root, "secrets"), "agent-key.dpapi") + ": "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kExist));
  EXPECT_FALSE(fs::Exists(fs::Join(root, "cert.pem")));
  EXPECT_FALSE(fs::Exists(fs::Join(root, "recovery-cert.pem")));
  EXPECT_TRUE(fs::Exists(fs::Join(root, "secrets/recovery-key.dpapi")));  // later files kept
}

// ----- legacy services -----

using platform::ServiceStatus;
using platform::testing::FakeServices;
using platform::testing::FakeServiceScript;

class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds d) override {
    now_ += d;
    ++sleeps;
  }
  std::chrono::steady_clock::duration Elapsed() const { return now_ - start_; }
  int sleeps = 0;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_ = start_;
};

FakeServiceScript Running(const std::string& program) {
  FakeServiceScript s;
  s.status = {platform::kServiceRunning, 100, 0};
  s.config.binary_path = program;
  return s;
}

const ServiceStatus kStopPending{platform::kServiceStopPending, 100, 0};
const ServiceStatus kStopped{platform::kServiceStopped, 0, 0};

std::vector<std::string> Repeat(const std::string& entry, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), entry);
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PrepareLegacyServices, NoServices) {
  FakeServices services;
  FakeClock clock;
  ASSERT_TRUE(prepareLegacyServices(*services.Manager(), clock).ok());
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"open zelkaroAgent", "open zelkaroWatchdog",
                                                        "open zelkaroRecovery"}));

  // A service that cannot be opened for another reason is skipped as well.
  FakeServices denied;
  auto script = Running("C:\\Zelkaro\\zelkaro-agent-service.exe");
  script.open_error = Error(ErrorKind::kPermission, "open service zelkaroAgent: access denied");
  denied.Add("zelkaroAgent", script);
  ASSERT_TRUE(prepareLegacyServices(*denied.Manager(), clock).ok());
  EXPECT_EQ(denied.Calls(), (std::vector<std::string>{"open zelkaroAgent", "open zelkaroWatchdog",
                                                      "open zelkaroRecovery"}));
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(PrepareLegacyServices, StopsLegacyServicesAndDeletesRecovery) {
  FakeServices services;
  FakeClock clock;
  // Upper-case path: markers are matched without regard to case. Stopped after three polls.
  auto agent = Running("\"C:\\Zelkaro\\ZELKARO-AGENT-SERVICE.EXE\" run");
  agent.after_stop = std::vector<ServiceStatus>{kStopPending, kStopPending, kStopped};
  services.Add("zelkaroAgent", agent);
  // Watchdog registered with the recovery wrapper, already stopped: no stop control.
  auto watchdog = Running("C:\\Zelkaro\\zelkaro-recovery-service.exe");
  watchdog.status = kStopped;
  services.Add("zelkaroWatchdog", watchdog);
  // A failing stop control is ignored; the service stops on its own.
  auto recovery = Running("C:\\Zelkaro\\zelkaro-recovery-service.exe");
  recovery.upcoming = {kStopPending, kStopped};
  recovery.stop_error = Error("stop: service cannot accept control");
  services.Add("zelkaroRecovery", recovery);

  ASSERT_TRUE(prepareLegacyServices(*services.Manager(), clock).ok());
  EXPECT_EQ(services.Calls(),
            Concat({{"open zelkaroAgent", "config zelkaroAgent", "query zelkaroAgent",
                     "stop zelkaroAgent"},
                    Repeat("query zelkaroAgent", 3),
                    {"open zelkaroWatchdog", "config zelkaroWatchdog", "query zelkaroWatchdog",
                     "open zelkaroRecovery", "config zelkaroRecovery", "query zelkaroRecovery",
                     "stop zelkaroRecovery", "query zelkaroRecovery", "delete zelkaroRecovery"}}));
  EXPECT_EQ(clock.Elapsed(), 4 * kStopPollInterval);
  EXPECT_TRUE(services.Exists("zelkaroAgent"));
  EXPECT_TRUE(services.Exists("zelkaroWatchdog"));
  EXPECT_FALSE(services.Exists("zelkaroRecovery"));
}

TEST(PrepareLegacyServices, LeavesCurrentServicesAlone) {
  FakeServices services;
  FakeClock clock;
  services.Add("zelkaroAgent", Running("C:\\Program Files\\Zelkaro\\zelkaro-agent.exe"));
  // The agent's marker does not make the watchdog legacy.
  services.Add("zelkaroWatchdog", Running("C:\\Zelkaro\\zelkaro-agent-service.exe"));
  services.Add("zelkaroRecovery", Running("C:\\Zelkaro\\zelkaro-watchdog.exe"));
  ASSERT_TRUE(prepareLegacyServices(*services.Manager(), clock).ok());
  EXPECT_EQ(services.Calls(),
            (std::vector<std::string>{"open zelkaroAgent", "config zelkaroAgent",
                                      "open zelkaroWatchdog", "config zelkaroWatchdog",
                                      "open zelkaroRecovery", "config zelkaroRecovery"}));
  EXPECT_TRUE(services.Exists("zelkaroRecovery"));
}

TEST(PrepareLegacyServices, GivesUpOnServiceThatNeverStops) {
  FakeServices services;
  FakeClock clock;
  // A watchdog whose status cannot be read counts as not stopped.
  auto watchdog = Running("c:\\z\\zelkaro-watchdog-service.exe");
  watchdog.query_error = Error("query service: access denied");
  services.Add("zelkaroWatchdog", watchdog);
  auto recovery = Running("c:\\z\\zelkaro-recovery-service.exe");
  recovery.after_stop = std::vector<ServiceStatus>{kStopPending};
  services.Add("zelkaroRecovery", recovery);

  ASSERT_TRUE(prepareLegacyServices(*services.Manager(), clock).ok());
  const int polls = static_cast<int>(kStopWaitLimit / kStopPollInterval);
  EXPECT_EQ(polls, 120);
  EXPECT_EQ(clock.sleeps, 2 * polls);
  EXPECT_EQ(clock.Elapsed(), 2 * kStopWaitLimit);
  // The recovery service is deleted even though it never reported stopped.
  EXPECT_EQ(services.Calls(),
            Concat({{"open zelkaroAgent", "open zelkaroWatchdog", "config zelkaroWatchdog",
                     "query zelkaroWatchdog", "stop zelkaroWatchdog"},
                    Repeat("query zelkaroWatchdog", polls),
                    {"open zelkaroRecovery", "config zelkaroRecovery", "query zelkaroRecovery",
                     "stop zelkaroRecovery"},
                    Repeat("query zelkaroRecovery", polls),
                    {"delete zelkaroRecovery"}}));
  EXPECT_FALSE(services.Exists("zelkaroRecovery"));
}

TEST(PrepareLegacyServices, ErrorsAreReturned) {
  FakeClock clock;
  {
    FakeServices services;
    auto recovery = Running("zelkaro-recovery-service.exe");
    recovery.status = kStopped;
    recovery.delete_error = Error("delete service: access denied");
    services.Add("zelkaroRecovery", recovery);
    auto st = prepareLegacyServices(*services.Manager(), clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "delete service: access denied");
  }
  {
    FakeServices services;
    auto agent = Running("zelkaro-agent-service.exe");
    agent.config_error = Error("query config: access denied");
    services.Add("zelkaroAgent", agent);
    services.Add("zelkaroRecovery", Running("zelkaro-recovery-service.exe"));
    auto st = prepareLegacyServices(*services.Manager(), clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "query config: access denied");
    EXPECT_EQ(services.Calls(),
              (std::vector<std::string>{"open zelkaroAgent", "config zelkaroAgent"}));
  }
}

TEST(Run, PrepareServices) {
  TempDir dir;
  const std::string out_path = dir.Join("agent.json");
  FakeServices services;
  services.Add("zelkaroRecovery", Running("zelkaro-recovery-service.exe"));
  FakeClock clock;
  Environment env = FixedHost::Env("h", "windows");
  env.clock = &clock;
  env.connect_services = services.Factory();
  // Preparation is all that happens in such a run: no identity reset, no file.
  Touch(dir.Join("state/cert.pem"));
  auto r = RunWith(Parse({"-prepare-services", "-out", out_path, "-agent-id", "a_X", "-state-root",
                          dir.Join("state")}),
                   env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "legacy service migration prepared\n");
  EXPECT_EQ(services.Calls().front(), "connect");
  EXPECT_FALSE(services.Exists("zelkaroRecovery"));
  EXPECT_FALSE(fs::Exists(out_path));
  EXPECT_TRUE(fs::Exists(dir.Join("state/cert.pem")));

  services.SetConnectError(Error(ErrorKind::kPermission, "connect service manager: access denied"));
  ExpectFatal(RunWith(Parse({"-prepare-services"}), env), "connect service manager: access denied");
}

}  // namespace
}  // namespace zelkaro::configtool
