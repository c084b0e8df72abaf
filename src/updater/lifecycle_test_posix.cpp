// Processes racing for the lifecycle transaction: the lock directory lets exactly one hold it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "updater/lifecycle.h"

namespace zelkaro::updater {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

TEST(LifecycleRaceTest, OneOfManyProcessesHoldsTheTransaction) {
  const std::string root = platform::fs::MakeTempDir("lifecycle-race").value();
  sfs::create_directories(root + "/run");
  sfs::create_directories(root + "/state");
  const std::string release = root + "/release";
  (void)lifecycleOwner();  // made before the processes split
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto t = acquireLifecycleLease(root);
      // The holder keeps the transaction until every process has tried.
      if (t.ok()) {
        while (!sfs::exists(release)) std::this_thread::sleep_for(5ms);
        (*t)->Close();
      }
      _exit(t.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Every loser ends on its own; then the holder is released.
  int holders = 0, ended = 0;
  auto reap = [&](bool block) {
    for (auto& pid : children) {
      if (pid == 0) continue;
      int status = 0;
      if (waitpid(pid, &status, block ? 0 : WNOHANG) == pid) {
        pid = 0;
        ++ended;
        holders += WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
    }
  };
  for (int i = 0; i < 2000 && ended < 7; ++i) {
    reap(false);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ended, 7);
  EXPECT_TRUE(sfs::is_directory(root + "/run/updater-transaction.lock"));
  (void)platform::fs::WriteFile(release, "", platform::fs::kPrivate);
  reap(true);
  EXPECT_EQ(holders, 1);
  EXPECT_FALSE(sfs::exists(root + "/run/updater-transaction.lock"));
  sfs::remove_all(root);
}

}  // namespace
}  // namespace zelkaro::updater
