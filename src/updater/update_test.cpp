#include "updater/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "pki/pem.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "updater/testing.h"

namespace zelkaro::updater {
namespace {

namespace sfs = std::filesystem;
namespace fs = platform::fs;
using transfer::testing::ZipEntry;
using namespace std::chrono_literals;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("update");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    key_ = dir_ + "/update-public-key.pem";
    signer_.WriteKey(key_);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  std::string Read(const std::string& path) {
    auto r = fs::ReadFile(path);
    return r.ok() ? *r : std::string("<missing>");
  }
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(path, text, fs::kPrivate).ok());
  }
  std::vector<std::string> Names(const std::string& dir) {
    auto names = fs::ListDir(dir).value();
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_, key_;
  testing::Signer signer_;
};

TEST_F(UpdateTest, VerifiesDigestAndSignature) {
  const std::string bundle = transfer::testing::MakeZip({{"zelkaro-agent", "new"}});
  auto good = signer_.Sign(bundle);
  auto over_bundle = signer_.Sign(bundle, /*sign_bundle=*/true);
  testing::Signer other;
  auto foreign = other.Sign(bundle);
  std::string upper = good.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string der_key = dir_ + "/der.pem";
  Write(der_key, pki::EncodePem("PUBLIC KEY", signer_.key().PublicKeyDer()));
  struct Case {
    const char* name;
    std::string key, data, digest, signature, error;
  } cases[] = {
      {"good", key_, good.data_base64, good.sha256, good.signature_base64, ""},
      {"upper-case digest", key_, good.data_base64, upper, good.signature_base64, ""},
      {"empty digest", key_, good.data_base64, "", good.signature_base64,
       "update bundle hash mismatch"},
      {"signature over the bundle", key_, good.data_base64, good.sha256,
       over_bundle.signature_base64, "update bundle signature invalid"},
      {"another key", key_, good.data_base64, good.sha256, foreign.signature_base64,
       "update bundle signature invalid"},
      {"signature not base64", key_, good.data_base64, good.sha256, "***",
       "update bundle signature invalid"},
      {"44-byte DER key", der_key, good.data_base64, good.sha256, good.signature_base64,
       "invalid update public key"},
  };
  for (const auto& c : cases) {
    auto r = verifySignedPayload(c.key, c.data, c.digest, c.signature);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, bundle) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(verifySignedPayload(dir_ + "/absent.pem", good.data_base64, good.sha256,
                                   good.signature_base64)
                   .ok());
}

TEST_F(UpdateTest, StagesOnlyTheAllowList) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: staged
  } cases[] = {
      {"linux names, one twice",
       "zelkaro-agent",
       {{"zelkaro-agent", "old"}, {"update-public-key.next.pem", "k"}, {"zelkaro-agenX", "new"}},
       ""},
      {"windows names",
       "zelkaro-agent.exe",
       {{"zelkaro-agent.exe", "new"}, {"restart-service.ps1", "s"}},
       ""},
      {"folder",
       "zelkaro-agent.exe",
       {{"zelkaro-agent.exe", "new"}, {"scripts\\install-service.ps1", "s"}},
       "update bundle contains forbidden file"},
      {"parent",
       "zelkaro-agent",
       {{"..\\zelkaro-agent", "new"}},
       "update bundle contains forbidden file"},
      {"unlisted",
       "zelkaro-agent",
       {{"zelkaro-agent", "new"}, {"readme.txt", "r"}},
       "update bundle contains forbidden file"},
      {"windows name on linux",
       "zelkaro-agent",
       {{"zelkaro-agent.exe", "new"}},
       "update bundle contains forbidden file"},
      {"no executable",
       "zelkaro-agent",
       {{"update-public-key.next.pem", "k"}},
       "update bundle lacks zelkaro-agent.exe"},
      {"oversize entry",
       "zelkaro-agent",
       {{"zelkaro-agent", std::string(kMaxBundleEntry + 1, '\0')}},
       "update bundle entry zelkaro-agent exceeds 134217728 bytes"},
  };
  for (const auto& c : cases) {
    std::string install = dir_ + "/" + c.name;
    sfs::create_directory(install);
    auto p = signer_.BundleRenaming(c.entries, "zelkaro-agenX", "zelkaro-agent");
    auto staged = Stage(install + "/" + c.exe, key_, p.data_base64, p.sha256, p.signature_base64);
    if (!c.error.empty()) {
      ASSERT_FALSE(staged.ok()) << c.name;
      EXPECT_EQ(staged.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error().Text();
    EXPECT_EQ(fs::Base(*staged), c.exe);
    EXPECT_TRUE(fs::Base(fs::Dir(*staged)).starts_with(c.exe + ".update-")) << *staged;
    EXPECT_EQ(Read(*staged), "new") << c.name;  // a repeated name stages its later copy
#ifndef _WIN32
    EXPECT_EQ(fs::Stat(*staged).value().mode & 0777, 0700);
#endif
  }
}

TEST_F(UpdateTest, StagingSweepsOnlyOldDirectories) {
  const std::string exe = dir_ + "/zelkaro-agent";
  const auto now = sfs::file_time_type::clock::now();
  for (auto [name, age] :
       {std::pair{"zelkaro-agent.update-old", 25h}, std::pair{"zelkaro-agent.update-recent", 1h},
        std::pair{"other.update-old", 25h}}) {
    sfs::create_directories(dir_ + "/" + name + "/inner");
    std::error_code ec;
    sfs::last_write_time(dir_ + "/" + name, now - age, ec);
    // The C++ library of the Windows build opens a directory without the flag its time needs.
    if (ec) GTEST_SKIP() << "a directory's modification time cannot be set here: " << ec.message();
  }
#ifndef _WIN32
  // A link with the prefix to an old directory elsewhere: neither followed nor emptied.
  sfs::create_directories(dir_ + "/elsewhere/keep");
  sfs::last_write_time(dir_ + "/elsewhere", now - 48h);
  sfs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/zelkaro-agent.update-link");
#endif
  auto made = uniqueStageDir(exe, ".update-");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_FALSE(sfs::exists(dir_ + "/zelkaro-agent.update-old"));
  EXPECT_TRUE(sfs::exists(dir_ + "/zelkaro-agent.update-recent/inner"));
  EXPECT_TRUE(sfs::exists(dir_ + "/other.update-old"));
#ifndef _WIN32
  EXPECT_TRUE(sfs::exists(dir_ + "/elsewhere/keep"));
#endif
  EXPECT_TRUE(sfs::is_directory(*made));
}

// A process identifier that no longer names a process.
int EndedPid() {
  int pid = 0;
  platform::ProcessSpec spec;
#ifdef _WIN32
  spec.program = "cmd.exe";
  spec.args = {"/c", "exit"};
#else
  spec.program = "/bin/true";
#endif
  spec.on_started = [&pid](int p) { pid = p; };
  (void)platform::RunProcess(base::Context::Background(), spec);
  return pid;
}

class ApplyTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    install_ = dir_ + "/install";
    stage_ = dir_ + "/stage";
    sfs::create_directories(install_);
    sfs::create_directories(stage_);
    target_ = install_ + "/zelkaro-agent.exe";
    Write(target_, "old agent");
    Write(install_ + "/update-public-key.pem", "old key");
    Write(install_ + "/watchdog-update-public-key.pem", "installed watchdog key");
    Write(stage_ + "/zelkaro-agent.exe", "new agent");
    Write(stage_ + "/update-public-key.next.pem", "next key");
    Write(stage_ + "/watchdog-update-public-key.bootstrap.pem", "bootstrap key");
    services_.Add("zelkaroAgent", platform::ServiceStatus{platform::kServiceRunning, 10, 0});
    services_.Add("zelkaroWatchdog", platform::ServiceStatus{platform::kServiceRunning, 11, 0});
    services_.Add("zelkaroRecovery", platform::ServiceStatus{platform::kServiceStopped, 0, 0});
  }
  ApplyOptions Options() {
    ApplyOptions o;
    o.services = &control_;
    o.getenv = [](const std::string& n) { return n == "ZELKARO_SERVICE" ? "1" : ""; };
    o.stage_dir = stage_;
    o.stop_timeout = o.start_timeout = 2s;
    o.parent_timeout = 200ms;
    return o;
  }
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& n : Names(install_)) {
      if (n.starts_with("zelkaro-agent.exe.previous-")) out.push_back(n);
    }
    return out;
  }

  std::string install_, stage_, target_;
  platform::testing::FakeServices services_;
  ServiceControl control_{services_.Factory(), [](std::chrono::milliseconds) {}};
};

TEST_F(ApplyTest, ServiceModeReplacesFilesAndRestoresServices) {
  ASSERT_TRUE(Apply(target_, EndedPid(), Options()).ok());
  EXPECT_EQ(Read(target_), "new agent");
  EXPECT_EQ(Read(install_ + "/update-public-key.pem"), "next key");
  // An installed watchdog key is kept; the bootstrap key only fills a missing one.
  EXPECT_EQ(Read(install_ + "/watchdog-update-public-key.pem"), "installed watchdog key");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].size(), std::string("zelkaro-agent.exe.previous-").size() + 26);
  EXPECT_EQ(Read(install_ + "/" + backups[0]), "old agent");
  for (const auto& n : Names(install_)) EXPECT_EQ(n.find(".new-"), std::string::npos) << n;
  // Stopped, migrated (the legacy service deleted), and both running again.
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 1);
  EXPECT_EQ(services_.Count("stop zelkaroWatchdog"), 1);
  EXPECT_EQ(services_.Count("change zelkaroWatchdog"), 1);
  EXPECT_FALSE(services_.Exists("zelkaroRecovery"));
  EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceRunning);
  EXPECT_EQ(services_.Current("zelkaroWatchdog").state, platform::kServiceRunning);
  auto def = services_.Definition("zelkaroWatchdog");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->program, fs::Join(install_, watchdogExecutableName(platform::kOsName)));
  EXPECT_EQ(def->display_name, "Brackwell Lunetra RMM - Zelkaro Watchdog");

  // A second update: a second backup, and a watchdog service created when missing.
  Write(stage_ + "/zelkaro-agent.exe", "newer agent");
  ASSERT_TRUE(services_.Manager()->Open("zelkaroWatchdog").value()->Delete().ok());
  sfs::remove(install_ + "/watchdog-update-public-key.pem");
  auto o = Options();
  ASSERT_TRUE(Apply(target_, EndedPid(), o).ok());
  EXPECT_EQ(Read(target_), "newer agent");
  EXPECT_EQ(Backups().size(), 2u);
  EXPECT_EQ(Read(install_ + "/watchdog-update-public-key.pem"), "bootstrap key");
  EXPECT_EQ(services_.Count("create zelkaroWatchdog"), 1);
}

TEST_F(ApplyTest, ParentErrorsLeaveFilesAndRestartServices) {
  struct Case {
    int64_t pid;
    std::string error;
  } cases[] = {
      {0, "invalid parent pid 0"},
      {platform::CurrentProcessId(),
       "timed out waiting for parent process " + std::to_string(platform::CurrentProcessId())},
  };
  for (const auto& c : cases) {
    auto st = Apply(target_, c.pid, Options());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(Read(target_), "old agent");
    EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceRunning);
    EXPECT_EQ(services_.Current("zelkaroWatchdog").state, platform::kServiceRunning);
  }
  EXPECT_EQ(services_.Count("stop zelkaroAgent"), 2);
}

TEST_F(ApplyTest, FailingWatchdogStopRestartsTheAgent) {
  services_.Edit("zelkaroWatchdog", [](auto& s) { s.stop_error = base::Error("access denied"); });
  auto st = Apply(target_, EndedPid(), Options());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "access denied");
  EXPECT_EQ(services_.Current("zelkaroAgent").state, platform::kServiceRunning);
  EXPECT_EQ(Read(target_), "old agent");
}

#ifndef _WIN32
TEST_F(ApplyTest, ConsoleModeStartsTheNewAgent) {
  const std::string target = install_ + "/zelkaro-agent";
  Write(target, "old agent");
  const std::string marker = dir_ + "/started";
  ASSERT_TRUE(fs::WriteFile(stage_ + "/zelkaro-agent",
                            "#!/bin/sh\necho \"$#\" > '" + marker + "'\n", fs::kPrivateExecutable)
                  .ok());
  auto o = Options();
  o.getenv = [](const std::string&) { return std::string(); };
  ASSERT_TRUE(Apply(target, EndedPid(), o).ok());
  EXPECT_EQ(fs::Stat(target).value().mode & 0777, 0755);
  EXPECT_EQ(fs::Stat(install_ + "/update-public-key.pem").value().mode & 0777, 0600);
  bool started = false;
  for (int i = 0; i < 1500 && !started; ++i) {
    started = Read(marker) == "0\n";  // started without arguments
    if (!started) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(services_.Calls().empty());  // console mode leaves the services alone
}
#endif

TEST_F(ApplyTest, WatchdogRollbackPutsEveryFileBack) {
  Write(stage_ + "/restart-service.ps1", "new script");
  auto rollback = ApplyStagedWithRollback(stage_ + "/zelkaro-agent.exe", target_);
  ASSERT_TRUE(rollback.ok()) << rollback.error().Text();
  EXPECT_EQ(Read(target_), "new agent");
  EXPECT_EQ(Read(install_ + "/restart-service.ps1"), "new script");
  ASSERT_TRUE((*rollback)().ok());
  EXPECT_EQ(Read(target_), "old agent");
  EXPECT_EQ(Read(install_ + "/update-public-key.pem"), "old key");
  EXPECT_FALSE(fs::Exists(install_ + "/restart-service.ps1"));  // added by the bundle: removed
  EXPECT_FALSE(fs::Exists(target_ + ".failed-release"));
}

}  // namespace
}  // namespace zelkaro::updater
