#include <gtest/gtest.h>

#include "platform/service.h"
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

}  // namespace
}  // namespace zelkaro::platform
