#include "updater/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"

namespace zelkaro::updater {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::fs::MakeTempDir("lifecycle");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    sfs::create_directories(sfs::path(root_) / "run" / "agent");
    sfs::create_directories(sfs::path(root_) / "state");
  }
  void TearDown() override { sfs::remove_all(root_); }

  std::function<std::string(const std::string&)> Env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  std::function<std::string(const std::string&)> CronEnv() {
    return Env({{kLaunchModeVariable, kCronLaunchMode},
                {kAgentPidFileVariable, platform::fs::Join(root_, "run/agent/pid")}});
  }
  std::string Lock() const { return root_ + "/run/updater-transaction.lock"; }
  void WriteFence(const std::string& text) {
    ASSERT_TRUE(
        platform::fs::WriteFile(root_ + "/state/disabled", text, platform::fs::kPrivate).ok());
  }

  std::string root_;
};

TEST_F(LifecycleTest, ServiceModeAndBindings) {
  // No cron mode: no transaction whatever the PID file says.
  for (const char* mode : {"", "service", "TRUENAS-CRON"}) {
    auto t = BeginLifecycleTransaction(
        Env({{kLaunchModeVariable, mode}, {kAgentPidFileVariable, "relative/pid"}}));
    ASSERT_TRUE(t.ok()) << mode;
    EXPECT_EQ(*t, nullptr) << mode;
  }
  struct Case {
    std::string pid_file;
    bool ok;
  } cases[] = {
      {"run/agent/pid", false},          {root_ + "/run/agent/pidfile", false},
      {root_ + "/run/other/pid", false}, {"", false},
      {root_ + "/run/agent/pid", true},  {root_ + "/x/../run/agent/./pid", true},
  };
  for (const auto& c : cases) {
    auto t = BeginLifecycleTransaction(
        Env({{kLaunchModeVariable, kCronLaunchMode}, {kAgentPidFileVariable, c.pid_file}}));
    if (!c.ok) {
      ASSERT_FALSE(t.ok()) << c.pid_file;
      EXPECT_EQ(t.error().Text(), "invalid lifecycle PID binding");
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.pid_file << ": " << t.error().Text();
    ASSERT_NE(*t, nullptr);
    EXPECT_EQ((*t)->root(), root_);
  }
}

TEST_F(LifecycleTest, ExclusiveWithinAndBetweenProcesses) {
  auto first = BeginLifecycleTransaction(CronEnv());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(sfs::is_directory(Lock()));
  auto second = BeginLifecycleTransaction(CronEnv());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "lifecycle transaction busy");

  (*first)->Close();
  (*first)->Close();  // a second close does nothing
  EXPECT_FALSE(sfs::exists(Lock()));
  EXPECT_EQ((*first)->valid(root_).error().Text(), "lifecycle transaction capability required");

  // Another process's lock directory: refused, and the process's own lock is free again.
  sfs::create_directory(Lock());
  auto held = BeginLifecycleTransaction(CronEnv());
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.error().Text().starts_with("lifecycle transaction lock unavailable: "))
      << held.error().Text();
  sfs::remove(Lock());
  auto again = BeginLifecycleTransaction(CronEnv());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE((*again)->valid(root_).ok());
  EXPECT_EQ((*again)->valid(root_ + "/other").error().Text(),
            "lifecycle transaction capability required");
}

TEST_F(LifecycleTest, Fence) {
  const std::string owner = lifecycleOwner();
  ASSERT_EQ(owner.size(), 64u);
  struct Case {
    std::string content;
    bool passes;
  } cases[] = {
      {owner + "\n", true},
      {owner, false},
      {owner + "\n\n", false},
      {std::string(64, 'a') + "\n", false},
  };
  for (const auto& c : cases) {
    WriteFence(c.content);
    auto t = BeginLifecycleTransaction(CronEnv());
    if (c.passes) {
      ASSERT_TRUE(t.ok()) << t.error().Text();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Text(), "foreign lifecycle fence");
    }
    EXPECT_EQ(sfs::exists(Lock()), c.passes);
  }
  sfs::remove(root_ + "/state/disabled");
  sfs::create_directory(root_ + "/state/disabled");
  auto dir_fence = BeginLifecycleTransaction(CronEnv());
  ASSERT_FALSE(dir_fence.ok());
  EXPECT_EQ(dir_fence.error().Text(), "foreign lifecycle fence");
  EXPECT_FALSE(sfs::exists(Lock()));
}

#ifndef _WIN32
TEST_F(LifecycleTest, LinksAreRefused) {
  // A "run" that is a link, and a fence that is a link to the right content.
  sfs::rename(root_ + "/run", root_ + "/real-run");
  sfs::create_directory_symlink(root_ + "/real-run", root_ + "/run");
  auto linked = BeginLifecycleTransaction(CronEnv());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "unsafe lifecycle directory");
  EXPECT_FALSE(sfs::exists(root_ + "/real-run/updater-transaction.lock"));
  sfs::remove(root_ + "/run");
  sfs::rename(root_ + "/real-run", root_ + "/run");

  ASSERT_TRUE(
      platform::fs::WriteFile(root_ + "/owner", lifecycleOwner() + "\n", platform::fs::kPrivate)
          .ok());
  sfs::create_symlink(root_ + "/owner", root_ + "/state/disabled");
  auto fenced = BeginLifecycleTransaction(CronEnv());
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().Text(), "foreign lifecycle fence");
}
#endif

TEST_F(LifecycleTest, ReplacedLockIsLeftAlone) {
  auto t = BeginLifecycleTransaction(CronEnv());
  ASSERT_TRUE(t.ok());
  // Moved away (still there, so the new directory cannot reuse its inode) and replaced.
  sfs::rename(Lock(), Lock() + ".moved");
  sfs::create_directory(Lock());
  EXPECT_EQ((*t)->valid(root_).error().Text(), "lifecycle transaction lock changed");
  (*t)->Close();
  EXPECT_TRUE(sfs::is_directory(Lock()));
}

TEST_F(LifecycleTest, RoleOperations) {
  std::vector<std::string> calls;
  auto saved = lifecycleRoles();
  lifecycleRoles().stop = [&](LifecycleTransaction*, const std::string& role,
                              std::chrono::milliseconds d) -> base::Status {
    calls.push_back("stop " + role + " " + std::to_string(d.count()));
    return base::Ok();
  };
  lifecycleRoles().start = [&](LifecycleTransaction*, const std::string& role,
                               std::chrono::milliseconds d) -> base::Status {
    calls.push_back("start " + role + " " + std::to_string(d.count()));
    if (role == "agent") return base::Error("agent did not start");
    return base::Ok();
  };
  auto t = BeginLifecycleTransaction(CronEnv());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->AgentServiceAction("pause").error().Text(), "unsupported cron Agent action");
  EXPECT_EQ((*t)->AgentServiceAction("restart").error().Text(), "agent did not start");
  platform::testing::FakeServices services;
  ServiceControl control(services.Factory(), [](std::chrono::milliseconds) {});
  // Starting both: the agent's failure stops the watchdog again and is returned.
  EXPECT_EQ(transactionStartEndpoint(control, t->get(), 5s).error().Text(), "agent did not start");
  EXPECT_EQ(calls, (std::vector<std::string>{"stop agent 30000", "start agent 30000",
                                             "start watchdog 5000", "start agent 5000",
                                             "stop watchdog 5000"}));
  EXPECT_TRUE(services.Calls().empty());  // nothing went to the service manager
  lifecycleRoles() = saved;
  EXPECT_EQ(transactionStopAgent(control, t->get(), 1s).error().Text(),
            "cron lifecycle unsupported on this platform");
}

}  // namespace
}  // namespace zelkaro::updater
