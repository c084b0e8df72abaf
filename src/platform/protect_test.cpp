#include "platform/protect.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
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

}  // namespace
}  // namespace zelkaro::platform
