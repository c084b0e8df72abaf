#include "platform/service.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_service.h"

namespace zelkaro::platform {
namespace {

TEST(FakeServicesTest, ScriptedStatusesAndCalls) {
  testing::FakeServices services;
  testing::FakeServiceScript script;
  script.status = {kServiceRunning, 10, 0};
  script.after_stop =
      std::vector<ServiceStatus>{{kServiceStopPending, 10, 0}, {kServiceStopped, 0, 1}};
  services.Add("svc", script);
  auto manager = services.Factory()();
  ASSERT_TRUE(manager.ok());
  EXPECT_FALSE((*manager)->Open("other").ok());
  auto svc = (*manager)->Open("svc");
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Start().error().Text(), "service already running");
  ASSERT_TRUE((*svc)->Stop().ok());
  EXPECT_EQ((*svc)->QueryStatus()->state, kServiceStopPending);
  EXPECT_EQ((*svc)->QueryStatus()->state, kServiceStopped);
  EXPECT_EQ((*svc)->QueryStatus()->win32_exit_code, 1u);  // the last status stays
  EXPECT_EQ((*svc)->Stop().error().Text(), "service not running");
  services.Edit("svc", [](testing::FakeServiceScript& s) { s.delete_error = base::Error("busy"); });
  EXPECT_EQ((*svc)->Delete().error().Text(), "busy");
  services.Edit("svc", [](testing::FakeServiceScript& s) { s.delete_error.reset(); });
  ASSERT_TRUE((*svc)->Delete().ok());
  EXPECT_FALSE(services.Exists("svc"));
  EXPECT_EQ(services.Calls(),
            (std::vector<std::string>{"connect", "open other", "open svc", "start svc", "stop svc",
                                      "query svc", "query svc", "query svc", "stop svc",
                                      "delete svc", "delete svc"}));
  services.SetConnectError(base::Error("access denied"));
  EXPECT_EQ(services.Factory()().error().Text(), "access denied");
}

TEST(FakeServicesTest, CreateAndChangeConfigRecordTheDefinition) {
  testing::FakeServices services;
  auto manager = services.Manager();
  ServiceDefinition d{"C:\\zk\\agent.exe", {"-service"}, "Agent", "Runs jobs", true};
  auto svc = manager->Create("zk", d);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(services.Current("zk").state, kServiceStopped);
  EXPECT_EQ(services.Definition("zk")->args, d.args);
  EXPECT_EQ((*svc)->QueryConfig()->binary_path, "C:\\zk\\agent.exe");
  auto again = manager->Create("zk", d);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kExist));

  d.display_name = "Agent 2";
  d.automatic_start = false;
  ASSERT_TRUE((*svc)->ChangeConfig(d).ok());
  EXPECT_EQ(services.Definition("zk")->display_name, "Agent 2");
  EXPECT_FALSE(services.Definition("zk")->automatic_start);
  EXPECT_EQ((*svc)->QueryConfig()->display_name, "Agent 2");
  services.Edit("zk",
                [](testing::FakeServiceScript& s) { s.change_error = base::Error("denied"); });
  EXPECT_EQ((*svc)->ChangeConfig(d).error().Text(), "denied");

  services.SetCreateError(base::Error("no access"));
  EXPECT_EQ(manager->Create("other", d).error().Text(), "no access");
  EXPECT_FALSE(services.Exists("other"));
  services.Add("added", ServiceStatus{kServiceRunning, 1, 0});
  EXPECT_FALSE(services.Definition("added").has_value());
  EXPECT_EQ(services.Calls(),
            (std::vector<std::string>{"create zk", "config zk", "create zk", "change zk",
                                      "config zk", "change zk", "create other"}));
}

}  // namespace
}  // namespace zelkaro::platform
