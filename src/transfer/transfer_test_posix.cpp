// Links, mount points and special files: what POSIX lets a user put under a root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "platform/fs.h"
#include "transfer/testing.h"
#include "transfer/transfer.h"

namespace zelkaro::transfer {
namespace {

namespace fs = platform::fs;
constexpr const char* kReparse = "transfer path contains a reparse point";

// Run with openat2 and with the element-by-element walk of kernels that lack it.
class LinkedPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::testing::ResolveElementByElement(GetParam());
    dir_ = *fs::MakeTempDir("zk-transfer-links-");
    root_ = dir_ + "/root";
    outside_ = dir_ + "/outside";
    ASSERT_TRUE(fs::MkdirAll(root_ + "/sub", fs::kPrivate).ok());
    ASSERT_TRUE(fs::MkdirAll(outside_, fs::kPrivate).ok());
    ASSERT_TRUE(fs::WriteFile(outside_ + "/secret", "secret", fs::kPrivate).ok());
    policy_.Roots = {root_};
    policy_.MaxBytes = 1 << 20;
  }
  void TearDown() override {
    fs::testing::ResolveElementByElement(false);
    testing::SetBeforeWriteHook(nullptr);
    (void)fs::RemoveAll(dir_);
  }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  base::Status UploadText(const std::string& path, const std::string& data, bool archive = false) {
    return Upload(policy_, path, base::Base64Encode(data), archive, base::Sha256Hex(data));
  }
  // Nothing written outside the root.
  void ExpectOutsideUntouched() {
    auto names = fs::ListDir(outside_);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, std::vector<std::string>{"secret"});
    EXPECT_EQ(*fs::ReadFile(outside_ + "/secret"), "secret");
  }

  std::string dir_, root_, outside_;
  Policy policy_;
};

TEST_P(LinkedPathTest, LinksAnywhereBetweenRootAndTargetAreRefused) {
  Link(outside_, root_ + "/dirlink");
  Link(outside_ + "/secret", root_ + "/filelink");
  Link(dir_ + "/nowhere", root_ + "/dangling");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"link in the middle", root_ + "/dirlink/secret"},
      {"link in the middle, missing below", root_ + "/dirlink/new/x"},
      {"link as the target", root_ + "/filelink"},
      {"dangling link as the target", root_ + "/dangling"},
      {"dangling link in the middle", root_ + "/dangling/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadText(c.path, "pwned").error().Text(), kReparse) << c.name;
    EXPECT_EQ(Download(policy_, c.path, false).error().Text(), kReparse) << c.name;
    EXPECT_EQ(OpenDownload(policy_, c.path).error().Text(), kReparse) << c.name;
  }
  // Archives: unpacking through a linked folder, and a folder holding a link.
  EXPECT_EQ(UploadText(root_ + "/dirlink", testing::MakeZip({{"x", "pwned"}}), true).error().Text(),
            kReparse);
  EXPECT_EQ(UploadText(root_ + "/sub", testing::MakeZip({{"../dirlink/x", "pwned"}}), true)
                .error()
                .Text(),
            "archive path traversal");
  Link(outside_, root_ + "/sub/inner");
  EXPECT_EQ(
      UploadText(root_ + "/sub", testing::MakeZip({{"inner/x", "pwned"}}), true).error().Text(),
      kReparse);
  EXPECT_EQ(OpenArchive(policy_, root_ + "/sub").error().Text(), kReparse);
  EXPECT_EQ(Download(policy_, root_ + "/sub", true).error().Text(), kReparse);
  ExpectOutsideUntouched();

  // A target whose last folders do not exist yet is accepted, and they are made.
  EXPECT_TRUE(UploadText(root_ + "/sub/new/deeper/x", "fine").ok());

  // A root that is itself a link refuses everything below it.
  Link(root_, dir_ + "/rootlink");
  policy_.Roots = {dir_ + "/rootlink"};
  EXPECT_EQ(UploadText(dir_ + "/rootlink/sub/y", "x").error().Text(), kReparse);
  EXPECT_EQ(Download(policy_, dir_ + "/rootlink/sub/new/deeper/x", false).error().Text(), kReparse);
}

TEST_P(LinkedPathTest, AFolderSwappedForALinkDuringTheWriteIsRefused) {
  // The checks pass; then, before the temporary file is created, the folder becomes a link to a
  // folder outside the root.
  testing::SetBeforeWriteHook([&] {
    std::filesystem::rename(root_ + "/sub", dir_ + "/moved");
    Link(outside_, root_ + "/sub");
  });
  auto st = UploadText(root_ + "/sub/x", "pwned");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kReparse);
  ExpectOutsideUntouched();

  // The same during an archive's unpacking.
  ASSERT_EQ(::unlink((root_ + "/sub").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(root_ + "/sub/a", fs::kPrivate).ok());
  bool swapped = false;
  testing::SetBeforeWriteHook([&] {
    if (swapped) return;
    swapped = true;
    std::filesystem::rename(root_ + "/sub/a", dir_ + "/moved-a");
    Link(outside_, root_ + "/sub/a");
  });
  st = UploadText(root_ + "/sub", testing::MakeZip({{"a/x", "pwned"}}), true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kReparse);
  ExpectOutsideUntouched();
}

TEST_P(LinkedPathTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((root_ + "/sub/fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenDownload(policy_, root_ + "/sub/fifo").error().Text(),
            "transfer is not a regular file or exceeds configured size");
  EXPECT_FALSE(Download(policy_, root_ + "/sub/fifo", false).ok());
  EXPECT_EQ(OpenArchive(policy_, root_ + "/sub").error().Text(), "unsupported archive entry type");
  EXPECT_EQ(Download(policy_, root_ + "/sub", true).error().Text(),
            "unsupported archive entry type");
}

TEST_P(LinkedPathTest, MountPointsBelowARootAreRefusedTheRootItselfMayBeOne) {
  // /dev/shm is a file system of its own below /dev on most systems.
  struct stat dev {
  }, shm{};
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no mount point below /dev here";
  }
  policy_.Roots = {"/dev"};
  EXPECT_EQ(OpenDownload(policy_, "/dev/shm/zk-none").error().Text(), kReparse);
  EXPECT_EQ(UploadText("/dev/shm/zk-transfer-test", "x").error().Text(), kReparse);
  policy_.Roots = {"/dev/shm"};
  const std::string name = "/dev/shm/zk-transfer-test-" + base::HexEncode(base::RandomBytes(4));
  EXPECT_TRUE(UploadText(name, "x").ok());
  (void)fs::Remove(name);
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinkedPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ElementWalk" : "Openat2";
                         });

}  // namespace
}  // namespace zelkaro::transfer
