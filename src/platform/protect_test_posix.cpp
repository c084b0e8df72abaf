#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/machinekey_posix.h"
#include "platform/protect.h"
#include "platform/system.h"

namespace zelkaro::platform {
namespace {

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-protect-");
    saved_ = GetEnv("ZELKARO_MACHINE_KEY_FILE");
    UseKey("a");
  }
  void TearDown() override {
    SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_);
    (void)fs::RemoveAll(dir_);
  }
  void UseKey(const std::string& name) {
    SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, name + "/keydir/machine.key"));
  }
  std::string dir_, saved_;
};

TEST_F(ProtectTest, RoundTripFreshNoncesAndPrivateKeyFile) {
  auto a = ProtectData("secret");
  auto b = ProtectData("secret");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("secret"), std::string::npos);
  EXPECT_EQ(*UnprotectData(*a), "secret");
  EXPECT_EQ(*UnprotectData(*b), "secret");
  EXPECT_EQ(fs::Stat(MachineKeyPath())->mode, 0600);
  EXPECT_EQ(fs::Stat(fs::Dir(MachineKeyPath()))->mode, 0700);
}

TEST_F(ProtectTest, ForeignOrDamagedBlobsFailWithoutNotExist) {
  auto blob = ProtectData("secret");
  ASSERT_TRUE(blob.ok());
  UseKey("b");  // another machine
  (void)ProtectData("x");
  auto foreign = UnprotectData(*blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_FALSE(foreign.error().Is(base::ErrorKind::kNotExist));
  UseKey("c");  // a machine that never made a key
  auto nokey = UnprotectData(*blob);
  ASSERT_FALSE(nokey.ok());
  EXPECT_FALSE(nokey.error().Is(base::ErrorKind::kNotExist));
  EXPECT_FALSE(fs::Exists(MachineKeyPath()));
  UseKey("a");
  std::string damaged = *blob;
  damaged[damaged.size() - 1] ^= 0x20;
  EXPECT_FALSE(UnprotectData(damaged).ok());
  EXPECT_FALSE(UnprotectData("short").ok());
}

TEST_F(ProtectTest, TheMachineKeyMustBeAPrivateFileOfThisUser) {
  auto blob = ProtectData("secret");
  ASSERT_TRUE(blob.ok());
  const std::string key = MachineKeyPath();
  const std::string dir = fs::Dir(key);
  // Wider permissions are narrowed, on the file and on its directory.
  namespace sfs = std::filesystem;
  sfs::permissions(key, sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read |
                            sfs::perms::others_read);
  sfs::permissions(dir, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                            sfs::perms::others_read | sfs::perms::others_exec);
  EXPECT_EQ(*UnprotectData(*blob), "secret");
  EXPECT_EQ(fs::Stat(key)->mode, 0600);
  EXPECT_EQ(fs::Stat(dir)->mode, 0700);

  // A link in place of the key is refused, also when it points at the real key.
  const std::string real = fs::Join(dir_, "real.key");
  ASSERT_TRUE(fs::Rename(key, real).ok());
  std::filesystem::create_symlink(real, key);
  auto linked = UnprotectData(*blob);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "machine key unavailable: " + key + " is a symbolic link");
  EXPECT_FALSE(ProtectData("x").ok());
  ASSERT_TRUE(fs::Remove(key).ok());
  ASSERT_TRUE(fs::Rename(real, key).ok());

  // A directory link in place of the key's directory is refused as well.
  const std::string moved = fs::Join(dir_, "moved");
  ASSERT_TRUE(fs::Rename(dir, moved).ok());
  std::filesystem::create_symlink(moved, dir);
  auto via_link = UnprotectData(*blob);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().Text(),
            "machine key directory: private directory " + dir + " is not a directory");
}

}  // namespace
}  // namespace zelkaro::platform
