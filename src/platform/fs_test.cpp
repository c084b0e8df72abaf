#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/os.h"

namespace zelkaro::platform::fs {
namespace {

using base::ErrorKind;

class FsNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("zk-fs-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_ = *dir;
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string Put(const std::string& name, std::string_view data) const {
    std::string path = Join(dir_, name);
    EXPECT_TRUE(WriteFile(path, data, kPrivate).ok()) << path;
    return path;
  }
  static std::string Read(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  // A symbolic link, or false where links cannot be made (Wine).
  static bool Symlink(const std::string& target, const std::string& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
  }

  std::string dir_;
};

TEST_F(FsNamesTest, ReadFileSuffixGivesTheLastBytes) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  const std::string path = Put("tail", data);
  struct Case {
    size_t max;
    std::string want;
  } cases[] = {
      {262144, data.substr(data.size() - 262144)},
      {data.size(), data},
      {data.size() + 1, data},
      {1, data.substr(data.size() - 1)},
      {0, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadFileSuffix(path, c.max);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << "max " << c.max;
  }
  auto empty = ReadFileSuffix(Put("empty", ""), 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto missing = ReadFileSuffix(Join(dir_, "missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist)) << missing.error().Text();
}

TEST_F(FsNamesTest, ReplaceWithBackupKeepsThePreviousContentUnderTheBackupName) {
  const std::string target = Put("app", "one");
  const std::string backup = Join(dir_, "app.old");
  ASSERT_TRUE(ReplaceWithBackup(target, Put("app.new", "two"), backup).ok());
  EXPECT_EQ(Read(target), "two");
  EXPECT_EQ(Read(backup), "one");
  EXPECT_FALSE(Exists(Join(dir_, "app.new")));

  // Another backup name keeps the first backup as it was.
  const std::string second = Join(dir_, "app.older");
  ASSERT_TRUE(ReplaceWithBackup(target, Put("app.new", "three"), second).ok());
  EXPECT_EQ(Read(target), "three");
  EXPECT_EQ(Read(second), "two");
  EXPECT_EQ(Read(backup), "one");

  // An earlier file of the backup name is replaced.
  ASSERT_TRUE(ReplaceWithBackup(target, Put("app.new", "four"), backup).ok());
  EXPECT_EQ(Read(target), "four");
  EXPECT_EQ(Read(backup), "three");
  EXPECT_FALSE(Exists(Join(dir_, "app.new")));
}

TEST_F(FsNamesTest, ReplaceWithBackupOfAMissingTargetChangesNothing) {
  const std::string target = Join(dir_, "missing");
  const std::string replacement = Put("missing.new", "new");
  const std::string backup = Put("missing.old", "earlier backup");
  auto st = ReplaceWithBackup(target, replacement, backup);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist)) << st.error().Text();
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(Read(replacement), "new");
  EXPECT_EQ(Read(backup), "earlier backup");
}

// Where the backup name is on another file system, no link can be made: the backup is a copy
// with the target's bytes and permissions.
TEST_F(FsNamesTest, ReplaceWithBackupCopiesAcrossFileSystems) {
  if (!testing::kPosix) GTEST_SKIP() << "POSIX file systems";
  auto shm = LstatIdentity("/dev/shm");
  if (!shm.ok() || shm->device == LstatIdentity(dir_)->device) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string shm_dir = "/dev/shm/" + Base(dir_);
  ASSERT_TRUE(Mkdir(shm_dir, kPrivate).ok());
  const std::string target = Join(dir_, "app");
  ASSERT_TRUE(WriteFile(target, "old bytes", kPublicExecutable).ok());
  const std::string backup = Join(shm_dir, "app.old");
  auto st = ReplaceWithBackup(target, Put("app.new", "new bytes"), backup);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Read(target), "new bytes");
  EXPECT_EQ(Read(backup), "old bytes");
  EXPECT_MODE(backup, 0755);
  (void)RemoveAll(shm_dir);
}

TEST_F(FsNamesTest, LstatIdentityNamesTheObjectItself) {
  const std::string file = Put("file", "x");
  auto id = LstatIdentity(file);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*LstatIdentity(file), *id);
  EXPECT_NE(*LstatIdentity(Put("other", "x")), *id);
  EXPECT_NE(*LstatIdentity(dir_), *id);

  // A second name of the file is the same object.
  const std::string hard = Join(dir_, "hard");
  std::error_code ec;
  std::filesystem::create_hard_link(file, hard, ec);
  if (!ec) {
    EXPECT_EQ(*LstatIdentity(hard), *id);
  } else {
    EXPECT_TRUE(testing::UnderWine()) << ec.message();
  }

  // A link is an object of its own.
  const std::string link = Join(dir_, "link");
  if (Symlink(file, link)) {
    auto link_id = LstatIdentity(link);
    ASSERT_TRUE(link_id.ok()) << link_id.error().Text();
    EXPECT_NE(*link_id, *id);
  }

  // Replaced content is a new object under the old name.
  ASSERT_TRUE(ReplaceFile(file, "y", kPrivate).ok());
  EXPECT_NE(*LstatIdentity(file), *id);

  auto missing = LstatIdentity(Join(dir_, "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist)) << missing.error().Text();
}

TEST_F(FsNamesTest, AccessIntentsGiveTheirPermissions) {
  struct Case {
    Access access;
    int file_mode, dir_mode;
  } cases[] = {
      {kPrivate, 0600, 0700},
      {kPublic, 0644, 0755},
      {kPrivateExecutable, 0700, 0700},
      {kPublicExecutable, 0755, 0755},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string tag = std::to_string(n++);
    const std::string created = Join(dir_, "created" + tag);
    ASSERT_TRUE(CreateFileExclusive(created, "data", c.access).ok());
    EXPECT_EQ(Read(created), "data");
    EXPECT_MODE(created, c.file_mode);
    const std::string written = Join(dir_, "written" + tag);
    ASSERT_TRUE(WriteFile(written, "data", c.access).ok());
    EXPECT_MODE(written, c.file_mode);
    const std::string replaced = Join(dir_, "replaced" + tag);
    ASSERT_TRUE(ReplaceFile(replaced, "data", c.access).ok());
    EXPECT_MODE(replaced, c.file_mode);
    const std::string dir = Join(dir_, "dir" + tag);
    ASSERT_TRUE(Mkdir(dir, c.access).ok());
    EXPECT_TRUE(Stat(dir)->is_dir);
    EXPECT_MODE(dir, c.dir_mode);
    const std::string tree = Join(Join(dir_, "tree" + tag), "sub");
    ASSERT_TRUE(MkdirAll(tree, c.access).ok());
    EXPECT_MODE(tree, c.dir_mode);
  }
}

TEST_F(FsNamesTest, MkdirAndCreateFileExclusiveRefuseAnExistingName) {
  const std::string file = Put("file", "kept");
  const std::string dir = Join(dir_, "dir");
  ASSERT_TRUE(Mkdir(dir, kPrivate).ok());
  for (const std::string& path : {file, dir}) {
    SCOPED_TRACE(path);
    auto mk = Mkdir(path, kPrivate);
    ASSERT_FALSE(mk.ok());
    EXPECT_TRUE(mk.error().Is(ErrorKind::kExist)) << mk.error().Text();
    EXPECT_EQ(mk.error().Text().rfind("mkdir " + path + ": ", 0), 0u) << mk.error().Text();
    auto cr = CreateFileExclusive(path, "new", kPrivate);
    ASSERT_FALSE(cr.ok());
    EXPECT_TRUE(cr.error().Is(ErrorKind::kExist)) << cr.error().Text();
  }
  EXPECT_EQ(Read(file), "kept");

  auto orphan = Mkdir(Join(Join(dir_, "no-parent"), "child"), kPrivate);
  ASSERT_FALSE(orphan.ok());
  EXPECT_TRUE(orphan.error().Is(ErrorKind::kNotExist)) << orphan.error().Text();

  // A dangling link is a name taken: its target is not created through it.
  const std::string link = Join(dir_, "dangling");
  const std::string link_target = Join(dir_, "link-target");
  if (Symlink(link_target, link)) {
    auto cr = CreateFileExclusive(link, "new", kPrivate);
    ASSERT_FALSE(cr.ok());
    EXPECT_TRUE(cr.error().Is(ErrorKind::kExist)) << cr.error().Text();
    EXPECT_FALSE(Exists(link_target));
    EXPECT_TRUE(Lstat(link)->is_symlink);
  }
}

TEST_F(FsNamesTest, AbsCleansAndAnchorsPaths) {
  auto here = Abs(".");
  ASSERT_TRUE(here.ok()) << here.error().Text();
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir_, dir_},
      {Join(dir_, "a/../b/./c"), Join(Join(dir_, "b"), "c")},
      {Join(dir_, "b") + "/", Join(dir_, "b")},
      {"x", Join(*here, "x")},
      {"x/..", *here},
  };
  for (const auto& c : cases) {
    auto abs = Abs(c.path);
    ASSERT_TRUE(abs.ok()) << c.path;
    EXPECT_EQ(*abs, c.want) << c.path;
  }
  if (platform::testing::kPosix) {
    EXPECT_EQ(*Abs("//srv///a/../b/"), "/srv/b");
    EXPECT_EQ(*Abs("/../.."), "/");
  }
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    auto abs = Abs(bad);
    ASSERT_FALSE(abs.ok());
    EXPECT_TRUE(abs.error().Is(ErrorKind::kInvalidInput));
  }
}

}  // namespace
}  // namespace zelkaro::platform::fs
