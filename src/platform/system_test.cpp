#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/testing/os.h"

namespace zelkaro::platform {
namespace {

TEST(SystemTest, StateDirectoryFollowsProgramData) {
  std::string saved = GetEnv("ProgramData");
  if (testing::kPosix) {
    SetEnv("ProgramData", "/tmp/pd/");
    EXPECT_EQ(StateDirectory(), "/tmp/pd/Brackwell/Zelkaro");
    SetEnv("ProgramData", "");
    EXPECT_EQ(StateDirectory(), "/var/lib/brackwell/zelkaro");
  } else {
    SetEnv("ProgramData", "D:\\Data\\");
    EXPECT_EQ(StateDirectory(), "D:\\Data\\Brackwell\\Zelkaro");
    SetEnv("ProgramData", "");
    EXPECT_EQ(StateDirectory(), "C:\\ProgramData\\Brackwell\\Zelkaro");
  }
  SetEnv("ProgramData", saved);
}

TEST(SystemTest, DescribesTheMachine) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(fs::Base(*exe), testing::kPosix ? "platform_test" : "platform_test.exe");
  EXPECT_FALSE(HostName()->empty());
  EXPECT_TRUE(OperatingSystemVersion().starts_with(testing::kPosix ? "Linux " : "Windows "))
      << OperatingSystemVersion();
  EXPECT_GT(KernelVersion().major, 2u);
  EXPECT_GE(*UptimeSeconds(), 0);
}

TEST(FsTest, WriteReadRenameAndErrors) {
  auto dir = fs::MakeTempDir("zk-fs-");
  ASSERT_TRUE(dir.ok());
  std::string sub = fs::Join(*dir, "a/b");
  ASSERT_TRUE(fs::MkdirAll(sub, fs::kPrivate).ok());
  EXPECT_MODE(sub, 0700);
  std::string f = fs::Join(sub, "f.txt");
  ASSERT_TRUE(fs::WriteFileSync(f + ".tmp", "hello", fs::kPrivate).ok());
  ASSERT_TRUE(fs::Rename(f + ".tmp", f).ok());
  EXPECT_EQ(*fs::ReadFile(f), "hello");
  EXPECT_MODE(f, 0600);
  bool truncated = false;
  EXPECT_EQ(*fs::ReadFilePrefix(f, 3, &truncated), "hel");
  EXPECT_TRUE(truncated);
  auto missing = fs::ReadFile(fs::Join(*dir, "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));
  EXPECT_TRUE(missing.error().Text().starts_with("open " + fs::Join(*dir, "nope") + ": "))
      << missing.error().Text();
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
  EXPECT_FALSE(fs::Exists(*dir));
}

TEST(FsTest, ReplaceFileIsWholeOrNothing) {
  auto dir = fs::MakeTempDir("zk-replace-");
  ASSERT_TRUE(dir.ok());
  const std::string path = fs::Join(*dir, "agent.json");
  ASSERT_TRUE(fs::WriteFile(path, "old", fs::kPrivate).ok());
  ASSERT_TRUE(fs::ReplaceFile(path, "new", fs::kPublic).ok());
  EXPECT_EQ(*fs::ReadFile(path), "new");
  EXPECT_MODE(path, 0644);

  // A target that cannot be replaced (a non-empty directory) leaves no temporary file behind.
  const std::string blocked = fs::Join(*dir, "blocked");
  ASSERT_TRUE(fs::MkdirAll(blocked, fs::kPrivate).ok());
  ASSERT_TRUE(fs::WriteFile(fs::Join(blocked, "inside"), "", fs::kPrivate).ok());
  auto st = fs::ReplaceFile(blocked, "data", fs::kPublic);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("rename ")) << st.error().Text();
  auto entries = *fs::ListDir(*dir);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"agent.json", "blocked"}));
  EXPECT_EQ(*fs::ListDir(blocked), std::vector<std::string>{"inside"});
  ASSERT_TRUE(fs::RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace zelkaro::platform
