#include "protectedsecret/protectedsecret.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/os.h"

namespace zelkaro::protectedsecret {
namespace {
namespace fs = platform::fs;

class ProtectedSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-ps-");
    saved_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
  }
  void TearDown() override {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_);
    (void)fs::RemoveAll(dir_);
  }
  std::string dir_, saved_;
};

TEST_F(ProtectedSecretTest, WriteCreatesFolderAndReplacesContent) {
  std::string path = fs::Join(dir_, "state/secrets/agent-key.root-only");
  ASSERT_TRUE(Write(path, "first").ok());
  EXPECT_MODE(fs::Dir(path), 0700);
  EXPECT_MODE(path, 0600);
  EXPECT_EQ(fs::ReadFile(path)->find("first"), std::string::npos);
  ASSERT_TRUE(Write(path, "second").ok());
  EXPECT_EQ(*Read(path), "second");

  // A rewrite replaces the file: a wider mode does not survive it, a looser folder is narrowed,
  // and nothing else is left beside the file.
  namespace sfs = std::filesystem;
  sfs::permissions(path, sfs::perms::group_read | sfs::perms::others_read, sfs::perm_options::add);
  sfs::permissions(fs::Dir(path),
                   sfs::perms::group_read | sfs::perms::group_exec | sfs::perms::others_read |
                       sfs::perms::others_exec,
                   sfs::perm_options::add);
  ASSERT_TRUE(Write(path, "third").ok());
  EXPECT_MODE(path, 0600);
  EXPECT_MODE(fs::Dir(path), 0700);
  EXPECT_EQ(*fs::ListDir(fs::Dir(path)), std::vector<std::string>{"agent-key.root-only"});
  EXPECT_EQ(*Read(path), "third");

  // A damaged file names itself in the error.
  ASSERT_TRUE(fs::WriteFile(path, "cut", fs::kPrivate).ok());
  auto damaged = Read(path);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().Text().starts_with(path + ": ")) << damaged.error().Text();
  EXPECT_TRUE(damaged.error().Is(base::ErrorKind::kInvalidInput));
}

TEST_F(ProtectedSecretTest, ALinkedFolderIsRefused) {
  if (platform::testing::UnderWine()) GTEST_SKIP() << "Wine has no symbolic links";
  std::string real = fs::Join(dir_, "elsewhere");
  ASSERT_TRUE(fs::MkdirAll(real, fs::kPrivate).ok());
  std::filesystem::create_symlink(real, fs::Join(dir_, "secrets"));
  auto st = Write(fs::Join(dir_, "secrets/agent-key.root-only"), "secret");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kPermission));
  EXPECT_TRUE(fs::ListDir(real)->empty());
}

TEST_F(ProtectedSecretTest, EmptyPlaintextIsEmptyFileWithoutKey) {
  std::string path = fs::Join(dir_, "empty");
  ASSERT_TRUE(Write(path, "").ok());
  EXPECT_EQ(fs::Stat(path)->size, 0);
  EXPECT_FALSE(fs::Exists(fs::Join(dir_, "machine/key")));  // no crypto for empty data
  auto r = Read(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  auto p = Protect("");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->empty());
}

TEST_F(ProtectedSecretTest, MissingAndForeignFiles) {
  auto missing = Read(fs::Join(dir_, "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));

  std::string path = fs::Join(dir_, "k");
  ASSERT_TRUE(Write(path, "secret").ok());
  // Another machine's blob: on Linux another machine key; on Windows a blob that is not this
  // machine's (cut short).
  if (platform::testing::kPosix) {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "other-machine/key"));
    ASSERT_TRUE(Protect("x").ok());
  } else {
    std::string blob = *fs::ReadFile(path);
    blob.resize(blob.size() / 2);  // cut: Wine's DPAPI does not check a changed byte
    ASSERT_TRUE(fs::WriteFile(path, blob, fs::kPrivate).ok());
  }
  auto foreign = Read(path);
  ASSERT_FALSE(foreign.ok());
  EXPECT_FALSE(foreign.error().Is(base::ErrorKind::kNotExist));
  EXPECT_TRUE(foreign.error().Is(base::ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace zelkaro::protectedsecret
