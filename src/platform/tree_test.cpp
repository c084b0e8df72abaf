#include "platform/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/os.h"

namespace zelkaro::platform::fs {
namespace {

using base::ErrorKind;
using Rel = Tree::Rel;

template <class T>
base::Status St(const base::Result<T>& r) {
  return r.ok() ? base::Ok() : base::Status(r.error());
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *MakeTempDir("zk-tree-");
    auto tree = Tree::Open(Join(dir_, "root"), /*create=*/true);  // the root is made
    ASSERT_TRUE(tree.ok()) << tree.error().Text();
    tree_ = std::move(tree).value();
  }
  void TearDown() override {
    tree_.reset();
    (void)RemoveAll(dir_);
  }
  std::string Path(const Rel& rel) const { return tree_->NativePath(rel); }
  std::string Put(const Rel& rel, std::string_view data) const {
    EXPECT_TRUE(WriteFile(Path(rel), data, kPrivate).ok()) << Path(rel);
    return Path(rel);
  }
  // A new file below the root with data, closed; its name.
  std::string Temp(const Rel& dir, std::string_view data) {
    auto file = tree_->CreateTemp(dir, ".t-", ".tmp");
    EXPECT_TRUE(file.ok()) << file.error().Text();
    if (!file.ok()) return "";
    EXPECT_TRUE((*file)->Write(data).ok());
    EXPECT_TRUE((*file)->Sync().ok());
    EXPECT_TRUE((*file)->Close().ok());
    return Base((*file)->path());
  }

  std::string dir_;
  std::unique_ptr<Tree> tree_;
};

TEST_F(TreeTest, CreateExclusiveMakesOnlyANewFile) {
  const std::string created = Join(dir_, "created");
  auto file = CreateExclusive(created, kPrivateExecutable);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  ASSERT_TRUE((*file)->Write("new bytes").ok());
  ASSERT_TRUE((*file)->Close().ok());
  EXPECT_EQ(*ReadFile(created), "new bytes");
  EXPECT_MODE(created, 0700);

  // Whatever holds the name stays as it is: a file, a directory, a link (dangling or not).
  const std::string target = Join(dir_, "link-target");
  std::vector<std::string> taken = {created, Join(dir_, "root")};
  std::error_code ec;
  std::filesystem::create_symlink(target, Join(dir_, "dangling"), ec);
  if (!ec) taken.push_back(Join(dir_, "dangling"));
  for (const std::string& path : taken) {
    auto again = CreateExclusive(path, kPrivate);
    ASSERT_FALSE(again.ok()) << path;
    EXPECT_TRUE(again.error().Is(ErrorKind::kExist)) << again.error().Text();
  }
  EXPECT_EQ(*ReadFile(created), "new bytes");
  EXPECT_FALSE(Exists(target));

  auto orphan = CreateExclusive(Join(Join(dir_, "missing"), "file"), kPrivate);
  ASSERT_FALSE(orphan.ok());
  EXPECT_TRUE(orphan.error().Is(ErrorKind::kNotExist)) << orphan.error().Text();
}

TEST_F(TreeTest, CreateTempThenRenameReplacesTheTarget) {
  ASSERT_TRUE(tree_->MakeDirs({"a", "b"}).ok());
  ASSERT_TRUE(tree_->MakeDirs({"a", "b"}).ok());  // existing directories are fine
  EXPECT_EQ(Path({"a", "b"}), Join(Join(Join(dir_, "root"), "a"), "b"));
  Put({"a", "b", "target"}, "old content, longer");

  auto file = tree_->CreateTemp({"a", "b"}, ".t-", ".tmp");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  const std::string name = Base((*file)->path());
  EXPECT_EQ(Dir((*file)->path()), Path({"a", "b"}));
  EXPECT_TRUE(name.starts_with(".t-") && name.ends_with(".tmp")) << name;
  ASSERT_TRUE((*file)->Write("new").ok());
  ASSERT_TRUE((*file)->Sync().ok());
  ASSERT_TRUE((*file)->Close().ok());
  EXPECT_TRUE((*file)->Close().error().Is(ErrorKind::kClosed));
  EXPECT_TRUE((*file)->Write("x").error().Is(ErrorKind::kClosed));
  EXPECT_NE(Temp({"a", "b"}, ""), name);  // every temporary file has a name of its own

  ASSERT_TRUE(tree_->Rename({"a", "b"}, name, "target").ok());
  EXPECT_EQ(*ReadFile(Path({"a", "b", "target"})), "new");
  EXPECT_FALSE(Exists(Path({"a", "b", name})));
  EXPECT_MODE(Path({"a", "b", "target"}), 0600);
  EXPECT_MODE(Path({"a"}), 0700);

  auto again = tree_->Rename({"a", "b"}, name, "target");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotExist)) << again.error().Text();
  ASSERT_TRUE(tree_->Remove({"a", "b"}, "target").ok());
  EXPECT_FALSE(Exists(Path({"a", "b", "target"})));
  EXPECT_TRUE(tree_->Remove({"a", "b"}, "target").error().Is(ErrorKind::kNotExist));
}

TEST_F(TreeTest, FilesReadAtAnOffsetWithoutMovingThePosition) {
  const std::string data = "0123456789";
  const std::string name = Temp({}, data);
  auto file = tree_->OpenFile({name});
  ASSERT_TRUE(file.ok()) << file.error().Text();
  File& f = **file;
  EXPECT_EQ(f.path(), Path({name}));
  EXPECT_EQ(*f.Size(), 10);
  char buf[16];
  ASSERT_TRUE(f.Seek(2).ok());
  ASSERT_EQ(*f.Read(buf, 3), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "234");
  ASSERT_EQ(*f.ReadAt(buf, 16, 6), 4u);  // up to the end
  EXPECT_EQ(std::string_view(buf, 4), "6789");
  EXPECT_EQ(*f.ReadAt(buf, 4, 10), 0u);  // at the end
  EXPECT_EQ(*f.ReadAt(buf, 4, 99), 0u);  // past it
  ASSERT_EQ(*f.Read(buf, 16), 5u);       // on from where Read stopped
  EXPECT_EQ(std::string_view(buf, 5), "56789");
  EXPECT_EQ(*f.Read(buf, 16), 0u);
  EXPECT_TRUE(f.Sync().ok());  // nothing to flush on a file opened for reading

  // ReadAt from several threads at once: each gets the bytes of its own offset.
  std::vector<std::jthread> readers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&f, &wrong, &data, t] {
      for (int i = 0; i < 200; ++i) {
        const int64_t off = (t * 3 + i) % 10;
        char b[3];
        auto n = f.ReadAt(b, 3, off);
        const std::string want = data.substr(static_cast<size_t>(off), 3);
        if (!n.ok() || std::string_view(b, *n) != want) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  readers.clear();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  ASSERT_EQ(*f.Read(buf, 16), 0u);  // the position stayed at the end
  ASSERT_TRUE(f.Close().ok());
  EXPECT_TRUE(f.ReadAt(buf, 1, 0).error().Is(ErrorKind::kClosed));

  // A file open for writing: Write goes on from Seek's position.
  auto rw = CreateUnique(dir_, "u-", ".bin", kPrivate);
  ASSERT_TRUE(rw.ok()) << rw.error().Text();
  EXPECT_EQ(Dir((*rw)->path()), dir_);
  ASSERT_TRUE((*rw)->Write("abcdef").ok());
  ASSERT_TRUE((*rw)->Seek(2).ok());
  ASSERT_TRUE((*rw)->Write("XY").ok());
  ASSERT_EQ(*(*rw)->ReadAt(buf, 16, 0), 6u);
  EXPECT_EQ(std::string_view(buf, 6), "abXYef");
  ASSERT_TRUE((*rw)->Close().ok());
  auto reopened = OpenRegular((*rw)->path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  EXPECT_EQ(*(*reopened)->Size(), 6);
}

TEST_F(TreeTest, ListsSortedByNameWithTypes) {
  ASSERT_TRUE(tree_->MakeDirs({"d", "c"}).ok());
  ASSERT_TRUE(tree_->MakeDirs({"d", "A"}).ok());
  Put({"d", "b"}, "");
  Put({"d", "a.txt"}, "abc");
  auto list = tree_->List({"d"});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  struct Want {
    const char* name;
    Tree::Type type;
    int64_t size;
  } want[] = {{"A", Tree::Type::kDirectory, 0},
              {"a.txt", Tree::Type::kRegular, 3},
              {"b", Tree::Type::kRegular, 0},
              {"c", Tree::Type::kDirectory, 0}};
  ASSERT_EQ(list->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*list)[i].name, want[i].name);
    EXPECT_EQ((*list)[i].type, want[i].type) << want[i].name;
    if (want[i].type == Tree::Type::kRegular) {
      EXPECT_EQ((*list)[i].size, want[i].size) << want[i].name;
    }
    EXPECT_FALSE((*list)[i].mount_point) << want[i].name;
  }
  EXPECT_TRUE(tree_->List({"d", "c"})->empty());
  auto root = tree_->List({});
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "d");
}

TEST_F(TreeTest, WrongTypesAndMissingElements) {
  ASSERT_TRUE(tree_->MakeDirs({"dir"}).ok());
  Put({"file"}, "f");
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    ErrorKind kind;  // kNone: succeeds
  } cases[] = {
      {"open a directory", [&] { return St(tree_->OpenFile({"dir"})); }, ErrorKind::kNotRegular},
      {"open the root", [&] { return St(tree_->OpenFile({})); }, ErrorKind::kNotRegular},
      {"open missing",
       [&] {
         return St(tree_->OpenFile({"dir", "none"}));
       },
       ErrorKind::kNotExist},
      {"open below a file",
       [&] {
         return St(tree_->OpenFile({"file", "x"}));
       },
       ErrorKind::kNotExist},
      {"open below a missing folder",
       [&] {
         return St(tree_->OpenFile({"none", "x"}));
       },
       ErrorKind::kNotExist},
      {"open the path of a directory", [&] { return St(OpenRegular(Path({"dir"}))); },
       ErrorKind::kNotRegular},
      {"open a missing path", [&] { return St(OpenRegular(Path({"none"}))); },
       ErrorKind::kNotExist},
      {"list a file", [&] { return St(tree_->List({"file"})); }, ErrorKind::kNotExist},
      {"list missing", [&] { return St(tree_->List({"none"})); }, ErrorKind::kNotExist},
      {"make a directory over a file", [&] { return tree_->MakeDirs({"file"}); },
       ErrorKind::kNotExist},
      {"make a directory below a file",
       [&] {
         return tree_->MakeDirs({"file", "x"});
       },
       ErrorKind::kNotExist},
      {"temporary file in a missing folder",
       [&] { return St(tree_->CreateTemp({"none"}, "t", "")); }, ErrorKind::kNotExist},
      {"check a missing tail",
       [&] {
         return tree_->CheckNoLinks({"dir", "none", "x"});
       },
       ErrorKind::kNone},
      {"check a missing element", [&] { return tree_->CheckNoLinks({"none"}); }, ErrorKind::kNone},
      {"check a file", [&] { return tree_->CheckNoLinks({"file"}); }, ErrorKind::kNone},
      {"check the root", [&] { return tree_->CheckNoLinks({}); }, ErrorKind::kNone},
      {"check below a file",
       [&] {
         return tree_->CheckNoLinks({"file", "x"});
       },
       ErrorKind::kNotExist},
  };
  for (const auto& c : cases) {
    base::Status st = c.op();
    if (c.kind == ErrorKind::kNone) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Is(c.kind)) << c.name << ": " << st.error().Text();
    }
  }
  EXPECT_EQ(tree_->OpenFile({"dir"}).error().Text(),
            "open " + Path({"dir"}) + ": not a regular file");
  EXPECT_FALSE(Exists(Path({"none"})));
}

TEST_F(TreeTest, InvalidElementsAreRefused) {
  ASSERT_TRUE(tree_->MakeDirs({"d"}).ok());
  std::vector<std::string> bad = {"", ".", "..", "a/b", std::string("a\0b", 3)};
  if (!platform::testing::kPosix) {
    for (const char* more : {"a\\b", "c:d", "x*", "x?"}) bad.push_back(more);
  }
  for (const std::string& e : bad) {
    std::vector<std::pair<const char*, base::Status>> results = {
        {"check", tree_->CheckNoLinks({"d", e})},
        {"mkdir", tree_->MakeDirs({"d", e, "x"})},
        {"open", St(tree_->OpenFile({e}))},
        {"create", St(tree_->CreateTemp({e}, "t", ""))},
        {"rename from", tree_->Rename({"d"}, e, "x")},
        {"rename to", tree_->Rename({"d"}, "x", e)},
        {"remove", tree_->Remove({"d"}, e)},
        {"list", St(tree_->List({e}))},
    };
    for (const auto& [op, st] : results) {
      ASSERT_FALSE(st.ok()) << op << " " << base::Quote(e);
      EXPECT_TRUE(st.error().Is(ErrorKind::kInvalidInput)) << op << ": " << st.error().Text();
    }
  }
  EXPECT_EQ(tree_->List({"d"})->size(), 0u);
}

TEST_F(TreeTest, RootsMustBeAbsoluteExistingDirectories) {
  Put({"file"}, "f");
  struct Case {
    std::string root;
    bool create;
    ErrorKind kind;
  } cases[] = {
      {"relative", true, ErrorKind::kInvalidInput},
      {"", false, ErrorKind::kInvalidInput},
      {platform::testing::kPosix ? "C:\\x" : "\\x", true, ErrorKind::kInvalidInput},
      {Join(dir_, "missing"), false, ErrorKind::kNotExist},
      {Path({"file"}), false, ErrorKind::kNotExist},  // not a directory
  };
  for (const auto& c : cases) {
    auto tree = Tree::Open(c.root, c.create);
    ASSERT_FALSE(tree.ok()) << c.root;
    EXPECT_TRUE(tree.error().Is(c.kind)) << c.root << ": " << tree.error().Text();
  }
  EXPECT_FALSE(Exists(Join(dir_, "missing")));
  auto made = Tree::Open(Join(Join(dir_, "new"), "deeper"), /*create=*/true);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE((*made)->List({})->empty());
  EXPECT_MODE(Join(dir_, "new"), 0700);
}

}  // namespace
}  // namespace zelkaro::platform::fs
