#include "updater/watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "updater/testing.h"
#include "updater/update.h"

namespace zelkaro::updater {
namespace {

namespace sfs = std::filesystem;
namespace fs = platform::fs;
using transfer::testing::ZipEntry;
using namespace std::chrono_literals;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::MakeTempDir("watchdog").value();
    key_ = dir_ + "/watchdog-update-public-key.pem";
    signer_.WriteKey(key_);
    exe_ = dir_ + "/zelkaro-agent";
    watchdog_ = dir_ + "/" + watchdogExecutableName(platform::kOsName);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    auto r = fs::ReadFile(path);
    return r.ok() ? *r : std::string("<missing>");
  }

  std::string dir_, key_, exe_, watchdog_;
  testing::Signer signer_;
};

TEST_F(WatchdogTest, StagingHoldsExactlyTheWatchdog) {
  testing::Signer agent_key;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
    bool agent_signed = false;
  } cases[] = {
      {"exact", {{"zelkaro-watchdog", "new"}}, ""},
      {"second file",
       {{"zelkaro-watchdog", "new"}, {"zelkaro-agent", "x"}},
       "watchdog update bundle violates its exact allowlist"},
      {"twice",
       {{"zelkaro-watchdog", "new"}, {"zelkaro-watchdoX", "new"}},
       "watchdog update bundle violates its exact allowlist"},
      {"in a folder",
       {{"bin\\zelkaro-watchdog", "new"}},
       "watchdog update bundle violates its exact allowlist"},
      {"directory entry",
       {{"zelkaro-watchdog/", "", ZipEntry::kDirectory}},
       "watchdog update bundle violates its exact allowlist"},
      {"windows name",
       {{"zelkaro-watchdog.exe", "new"}},
       "watchdog update bundle violates its exact allowlist"},
      {"declared oversize",
       {{"zelkaro-watchdog", "new", ZipEntry::kFile, kMaxBundleEntry + 1}},
       "watchdog update bundle violates its exact allowlist"},
      {"shorter than declared",
       {{"zelkaro-watchdog", "new", ZipEntry::kFile, 10}},
       "watchdog update bundle is truncated"},
      {"empty", {}, "watchdog update bundle is incomplete"},
      {"agent key", {{"zelkaro-watchdog", "new"}}, "update bundle signature invalid", true},
  };
  for (const auto& c : cases) {
    auto p = (c.agent_signed ? agent_key : signer_)
                 .BundleRenaming(c.entries, "zelkaro-watchdoX", "zelkaro-watchdog");
    auto staged = StageWatchdog(exe_, key_, p.data_base64, p.sha256, p.signature_base64);
    if (!c.error.empty()) {
      ASSERT_FALSE(staged.ok()) << c.name;
      EXPECT_EQ(staged.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error().Text();
    EXPECT_TRUE(fs::Base(*staged).starts_with("zelkaro-agent.watchdog-update-"));
    EXPECT_EQ(Read(*staged + "/zelkaro-watchdog"), "new");
  }
}

class WatchdogApplyTest : public WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    stage_ = dir_ + "/stage";
    sfs::create_directory(stage_);
    ASSERT_TRUE(fs::WriteFile(watchdog_, "old watchdog", fs::kPrivateExecutable).ok());
    ASSERT_TRUE(
        fs::WriteFile(stage_ + "/" + fs::Base(watchdog_), "new watchdog", fs::kPrivateExecutable)
            .ok());
    services_.Add("zelkaroWatchdog", platform::ServiceStatus{platform::kServiceRunning, 11, 0});
  }
  base::Status Run() {
    WatchdogApplyOptions options;
    options.stop_timeout = 1s;
    options.running_timeout = 300ms;
    return ApplyWatchdog(control_, stage_, dir_, options);
  }
  std::string stage_;
  platform::testing::FakeServices services_;
  ServiceControl control_{services_.Factory(),
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 10); }};
};

TEST_F(WatchdogApplyTest, ReplacesAndVerifies) {
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Read(watchdog_), "new watchdog");
  EXPECT_EQ(services_.Current("zelkaroWatchdog").state, platform::kServiceRunning);
  EXPECT_EQ(services_.Count("stop zelkaroWatchdog"), 1);
  for (const char* leftover : {".repair.new", ".repair.previous", ".rollback.new"}) {
    EXPECT_FALSE(fs::Exists(watchdog_ + leftover)) << leftover;
  }
}

TEST_F(WatchdogApplyTest, NeverRunningIsRolledBack) {
  // The new watchdog stays start-pending: after the wait the old one is back and started.
  services_.Edit("zelkaroWatchdog", [](auto& s) {
    s.after_start =
        std::vector<platform::ServiceStatus>(1000, {platform::kServiceStartPending, 12, 0});
  });
  auto st = Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Watchdog service did not reach running state after repair");
  EXPECT_EQ(Read(watchdog_), "old watchdog");
  EXPECT_FALSE(fs::Exists(watchdog_ + ".rollback.previous"));
}

TEST_F(WatchdogApplyTest, MissingTargetTouchesNoService) {
  sfs::remove(watchdog_);
  auto st = Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "refusing Watchdog repair without existing target: " + fs::Base(watchdog_));
  EXPECT_TRUE(services_.Calls().empty());
}

}  // namespace
}  // namespace zelkaro::updater
