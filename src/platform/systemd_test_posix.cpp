#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/systemd_posix.h"

namespace zelkaro::platform {
namespace {

TEST(SystemdTest, StatusFromShowOutput) {
  struct Case {
    std::string active;
    uint32_t state;
  } cases[] = {
      {"inactive", kServiceStopped},
      {"failed", kServiceStopped},
      {"activating", kServiceStartPending},
      {"deactivating", kServiceStopPending},
      {"active", kServiceRunning},
      {"reloading", kServiceRunning},
      {"maintenance", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    std::string text =
        "ActiveState=" + c.active + "\nSubState=running\nMainPID=1234\nExecMainStatus=3\n";
    ServiceStatus st = systemd::StatusFromShow(systemd::ParseShow(text));
    EXPECT_EQ(st.state, c.state) << c.active;
    EXPECT_EQ(st.process_id, 1234u);
    EXPECT_EQ(st.win32_exit_code, 3u);
  }
  // Missing or malformed numbers read as 0.
  ServiceStatus st = systemd::StatusFromShow(systemd::ParseShow("MainPID=12x\nActiveState=active"));
  EXPECT_EQ(st.state, kServiceRunning);
  EXPECT_EQ(st.process_id, 0u);
  EXPECT_EQ(st.win32_exit_code, 0u);
}

TEST(SystemdTest, ParseShowKeepsValuesWithEqualSigns) {
  auto props = systemd::ParseShow("A=b=c\r\nEmpty=\nnoequals\n=novalue\n");
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(props["A"], "b=c");
  EXPECT_EQ(props["Empty"], "");
}

TEST(SystemdTest, ConfigFromShowOutput) {
  auto props = systemd::ParseShow(
      "ExecStart={ path=/opt/zelkaro/zelkaro-agent ; argv[]=/opt/zelkaro/zelkaro-agent -service "
      "-x ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
      "status=0/0 }\nDescription=Zelkaro "
      "agent\nFragmentPath=/etc/systemd/system/zelkaroAgent.service\n");
  ServiceConfig cfg = systemd::ConfigFromShow(props);
  EXPECT_EQ(cfg.binary_path, "/opt/zelkaro/zelkaro-agent -service -x");
  EXPECT_EQ(cfg.display_name, "Zelkaro agent");
  EXPECT_EQ(systemd::ConfigFromShow(systemd::ParseShow("ExecStart={ path=/bin/x ; }")).binary_path,
            "/bin/x");
  EXPECT_EQ(systemd::ConfigFromShow({}).binary_path, "");
}

TEST(SystemdTest, UnitNames) {
  EXPECT_EQ(systemd::UnitName("zelkaroAgent"), "zelkaroAgent.service");
  EXPECT_TRUE(systemd::ValidUnitPrefix("zelkaro-agent_1.x@a:b"));
  for (const std::string& bad : {std::string(), std::string("two words"), std::string("semi;colon"),
                                 std::string("slash/name"), std::string(248, 'a')}) {
    EXPECT_FALSE(systemd::ValidUnitPrefix(bad)) << bad;
  }
}

TEST(SystemdTest, WithoutSystemdEveryServiceIsAbsent) {
  if (systemd::Running()) GTEST_SKIP() << "systemd runs here";
  auto manager = ConnectServiceManager();
  ASSERT_TRUE(manager.ok());
  for (std::string name : {"ssh", "zelkaroAgent", "-h"}) {
    auto svc = (*manager)->Open(name);
    ASSERT_FALSE(svc.ok());
    EXPECT_TRUE(svc.error().Is(base::ErrorKind::kNotExist));
    EXPECT_EQ(svc.error().Text(), "unit \"" + name + ".service\" not found");
  }
}

TEST(SystemdTest, TheDevelopmentSupervisorTakesOverWhenNamed) {
  const std::string saved = GetEnv("ZELKARO_DEV_SERVICES");
  SetEnv("ZELKARO_DEV_SERVICES", "/nonexistent/zk-devservices.sock");
  auto manager = ConnectServiceManager();
  SetEnv("ZELKARO_DEV_SERVICES", saved);
  ASSERT_TRUE(manager.ok());
  auto svc = (*manager)->Open("zelkaroAgent");
  ASSERT_FALSE(svc.ok());
  // A supervisor that cannot be reached, not systemd's "not found".
  EXPECT_FALSE(svc.error().Is(base::ErrorKind::kNotExist)) << svc.error().Text();
}

TEST(SystemdTest, ExecStartLinesReadBackAsTheWords) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;  // empty: refused
  } cases[] = {
      {"/opt/zelkaro/agent", {}, R"("/opt/zelkaro/agent")"},
      {"/opt/my apps/agent",
       {"-state", "/var/lib/a b"},
       R"("/opt/my apps/agent" "-state" "/var/lib/a b")"},
      {"/bin/x", {"say \"hi\"", R"(C:\dir\)"}, R"("/bin/x" "say \"hi\"" "C:\\dir\\")"},
      {"/bin/x",
       {"100%", "%n", "$HOME", "${X}", ";", ""},
       R"("/bin/x" "100%%" "%%n" "$$HOME" "$${X}" ";" "")"},
      {"/bin/x", {"two\nlines"}, ""},
      {"/bin/x", {"tab\tbetween"}, ""},
      {"/bin/x\r", {}, ""},
      {"/bin/x", {std::string("nul\0byte", 8)}, ""},
      {"relative/x", {}, ""},
      {"-/bin/x", {}, ""},
  };
  for (const Case& c : cases) {
    auto line = systemd::ExecStartLine(c.program, c.args);
    if (c.line.empty()) {
      ASSERT_FALSE(line.ok()) << *line;
      EXPECT_TRUE(line.error().Is(base::ErrorKind::kInvalidInput)) << line.error().Text();
    } else {
      ASSERT_TRUE(line.ok()) << line.error().Text();
      EXPECT_EQ(*line, c.line);
    }
  }
}

// The systemd manager on a unit directory of the test's own, with systemctl recorded: "show"
// answers from the fields below, other commands succeed unless named in fail.
class SystemdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-units-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::unique_ptr<ServiceManager> Manager() {
    return systemd::NewSystemdManager(
        dir_,
        [this](const std::vector<std::string>& args) -> base::Result<std::string> {
          calls_.push_back(base::Join(args, " "));
          if (args.front() == fail_) return base::Error("systemctl " + fail_ + ": exit status 1");
          if (args.front() != "show") return std::string();
          return "LoadState=" + load_state_ + "\nFragmentPath=" + fragment_ + "\n";
        },
        [this] { return running_; });
  }
  std::string Unit(const std::string& name) const { return fs::Join(dir_, name + ".service"); }
  static ServiceDefinition Agent(bool automatic_start) {
    return {"/opt/zelkaro/zelkaro-agent",
            {"-service", "-state", "/var/lib/zelkaro 100%"},
            "Zelkaro agent",
            "Runs the jobs of the broker",
            automatic_start};
  }

  std::string dir_;
  std::vector<std::string> calls_;
  std::string load_state_ = "not-found";
  std::string fragment_;
  std::string fail_;
  bool running_ = true;
};

TEST_F(SystemdManagerTest, CreateWritesTheUnitThenReloadsAndEnables) {
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    calls_.clear();
    const std::string name = automatic ? "zk-auto" : "zk-manual";
    auto svc = Manager()->Create(name, Agent(automatic));
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    EXPECT_EQ(*fs::ReadFile(Unit(name)),
              "[Unit]\n"
              "Description=Zelkaro agent\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/zelkaro/zelkaro-agent\" \"-service\" \"-state\" "
              "\"/var/lib/zelkaro 100%%\"\n"
              "Restart=always\n"
              "RestartSec=5\n"
              "KillMode=control-group\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    EXPECT_EQ(fs::Stat(Unit(name))->mode, 0644);
    std::vector<std::string> want = {"show -p LoadState -- " + name + ".service", "daemon-reload"};
    if (automatic) want.push_back("enable -- " + name + ".service");
    EXPECT_EQ(calls_, want);
    EXPECT_EQ(*fs::ListDir(dir_), std::vector<std::string>{name + ".service"}) << "no leftovers";
    ASSERT_TRUE(fs::Remove(Unit(name)).ok());
  }
}

TEST_F(SystemdManagerTest, CreateRefusesATakenNameAndWritesNothing) {
  struct Case {
    const char* what;
    std::string load_state;
    bool file;
  } cases[] = {
      {"loaded from elsewhere", "loaded", false},
      {"a unit file of the name", "not-found", true},
      {"a masked unit", "masked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    load_state_ = c.load_state;
    if (c.file) {
      ASSERT_TRUE(fs::WriteFile(Unit("zk"), "theirs", fs::kPublic).ok());
    }
    auto svc = Manager()->Create("zk", Agent(true));
    ASSERT_FALSE(svc.ok());
    EXPECT_TRUE(svc.error().Is(base::ErrorKind::kExist)) << svc.error().Text();
    EXPECT_EQ(svc.error().Text(), "create unit \"zk.service\": the unit already exists");
    EXPECT_EQ(calls_, std::vector<std::string>{"show -p LoadState -- zk.service"});
    EXPECT_EQ(fs::Exists(Unit("zk")), c.file);
    if (c.file) {
      EXPECT_EQ(*fs::ReadFile(Unit("zk")), "theirs");
    }
    (void)fs::Remove(Unit("zk"));
  }
}

TEST_F(SystemdManagerTest, CreateRefusesWhatCannotBecomeAUnit) {
  ServiceDefinition newline = Agent(true);
  newline.args.push_back("x\nExecStartPre=/bin/evil");
  ServiceDefinition name_line = Agent(true);
  name_line.display_name = "agent\n[Service]";
  ServiceDefinition backslash = Agent(true);
  backslash.display_name = "agent\\";
  for (const ServiceDefinition& d : {newline, name_line, backslash}) {
    auto svc = Manager()->Create("zk", d);
    ASSERT_FALSE(svc.ok());
    EXPECT_TRUE(svc.error().Is(base::ErrorKind::kInvalidInput)) << svc.error().Text();
  }
  auto bad_name = Manager()->Create("two words", Agent(true));
  ASSERT_FALSE(bad_name.ok());
  EXPECT_TRUE(bad_name.error().Is(base::ErrorKind::kInvalidInput)) << bad_name.error().Text();
  running_ = false;
  auto stopped = Manager()->Create("zk", Agent(true));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "create unit \"zk.service\": systemd is not running");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::ListDir(dir_)->empty());
}

TEST_F(SystemdManagerTest, ReloadFailureTakesTheNewUnitBack) {
  fail_ = "daemon-reload";
  auto svc = Manager()->Create("zk", Agent(true));
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "systemctl daemon-reload: exit status 1");
  EXPECT_FALSE(fs::Exists(Unit("zk")));
}

TEST_F(SystemdManagerTest, ChangeConfigWritesADropInAndKeepsTheUnitFile) {
  const std::string unit_text =
      "[Unit]\nDescription=Old name\nAfter=network-online.target\n\n[Service]\n"
      "ExecStart=/opt/old/agent -x\nUser=zelkaro\nEnvironment=A=1\nRestart=on-failure\n\n"
      "[Install]\nWantedBy=multi-user.target\n";
  ASSERT_TRUE(fs::WriteFile(Unit("zk"), unit_text, fs::kPublic).ok());
  load_state_ = "loaded";
  auto svc = Manager()->Open("zk");
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  ServiceDefinition d = Agent(false);
  d.display_name = "New name 50%";
  ASSERT_TRUE((*svc)->ChangeConfig(d).ok());
  EXPECT_EQ(*fs::ReadFile(Unit("zk")), unit_text);
  const std::string drop_in = fs::Join(Unit("zk") + ".d", "zelkaro.conf");
  EXPECT_EQ(*fs::ReadFile(drop_in),
            "[Unit]\nDescription=New name 50%%\n\n[Service]\nExecStart=\nExecStart="
            "\"/opt/zelkaro/zelkaro-agent\" \"-service\" \"-state\" \"/var/lib/zelkaro 100%%\"\n");
  EXPECT_EQ(fs::Stat(drop_in)->mode, 0644);
  EXPECT_EQ(calls_, (std::vector<std::string>{"show -p LoadState -- zk.service", "daemon-reload",
                                              "disable -- zk.service"}));

  // Changed again, now started at boot: the drop-in is rewritten.
  calls_.clear();
  d.display_name = "Newer";
  d.automatic_start = true;
  ASSERT_TRUE((*svc)->ChangeConfig(d).ok());
  EXPECT_TRUE(base::StartsWith(*fs::ReadFile(drop_in), "[Unit]\nDescription=Newer\n"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"daemon-reload", "enable -- zk.service"}));
  EXPECT_EQ(*fs::ListDir(Unit("zk") + ".d"), std::vector<std::string>{"zelkaro.conf"});

  ServiceDefinition bad = d;
  bad.args = {"a\nb"};
  auto refused = (*svc)->ChangeConfig(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalidInput));
  EXPECT_TRUE(base::StartsWith(*fs::ReadFile(drop_in), "[Unit]\nDescription=Newer\n"));
}

TEST_F(SystemdManagerTest, DeleteRemovesTheUnitAndItsDropInOnly) {
  ASSERT_TRUE(fs::WriteFile(Unit("zk"), "[Service]\n", fs::kPublic).ok());
  ASSERT_TRUE(fs::MkdirAll(Unit("zk") + ".d", fs::kPublic).ok());
  ASSERT_TRUE(fs::WriteFile(fs::Join(Unit("zk") + ".d", "zelkaro.conf"), "", fs::kPublic).ok());
  ASSERT_TRUE(fs::WriteFile(Unit("other"), "[Service]\n", fs::kPublic).ok());
  load_state_ = "loaded";

  // A unit whose file is elsewhere is not ours.
  fragment_ = "/lib/systemd/system/zk.service";
  auto svc = Manager()->Open("zk");
  ASSERT_TRUE(svc.ok());
  auto refused = (*svc)->Delete();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kPermission));
  EXPECT_EQ(refused.error().Text(),
            "unit file \"/lib/systemd/system/zk.service\" is not in " + dir_ + "/");
  EXPECT_TRUE(fs::Exists(Unit("zk")));

  fragment_ = Unit("zk");
  calls_.clear();
  ASSERT_TRUE((*svc)->Delete().ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"show -p FragmentPath -- zk.service",
                                              "disable -- zk.service", "daemon-reload"}));
  EXPECT_EQ(*fs::ListDir(dir_), std::vector<std::string>{"other.service"});
}

}  // namespace
}  // namespace zelkaro::platform
