#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/os.h"
#include "transfer/testing.h"

namespace zelkaro::transfer {
namespace {

namespace fs = platform::fs;
using testing::ZipEntry;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-transfer-");
    root_ = fs::Join(dir_, "root");
    ASSERT_TRUE(fs::MkdirAll(root_, fs::kPrivate).ok());
    policy_.Roots = {root_};
    policy_.MaxBytes = 1000;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string In(std::string_view rel) const {
    std::string p = root_;
    for (const auto& e : base::Split(rel, '/')) p = fs::Join(p, e);
    return p;
  }
  base::Status UploadText(const std::string& path, const std::string& data, bool archive = false) {
    return Upload(policy_, path, base::Base64Encode(data), archive, base::Sha256Hex(data));
  }
  // Names left in a folder of the root (temporary files must not remain).
  std::vector<std::string> Names(std::string_view rel = "") const {
    auto list = fs::ListDir(rel.empty() ? root_ : In(rel));
    return list.ok() ? *list : std::vector<std::string>{};
  }

  std::string dir_, root_;
  Policy policy_;
};

TEST_F(TransferTest, UploadWritesThroughATemporaryFileAndReplaces) {
  ASSERT_TRUE(UploadText(In("new/deeper/x.txt"), "first").ok());  // missing folders created
  EXPECT_EQ(*fs::ReadFile(In("new/deeper/x.txt")), "first");
  ASSERT_TRUE(UploadText(In("new/deeper/x.txt"), "second").ok());
  EXPECT_EQ(*fs::ReadFile(In("new/deeper/x.txt")), "second");
  EXPECT_EQ(Names("new/deeper"), std::vector<std::string>{"x.txt"});
  EXPECT_MODE(In("new/deeper/x.txt"), 0600);

  // Hashes: upper case matches, an empty or wrong one never does.
  const std::string data = "hash me";
  std::string shout = base::Sha256Hex(data);
  for (char& c : shout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Upload(policy_, In("h.txt"), base::Base64Encode(data), false, shout).ok());
  for (const char* bad : {"", "00"}) {
    auto st = Upload(policy_, In("h2.txt"), base::Base64Encode(data), false, bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "transfer hash mismatch");
  }
  EXPECT_FALSE(fs::Exists(In("h2.txt")));
}

TEST_F(TransferTest, LimitsAtExactlyOneByteOver) {
  const std::string at(1000, 'a'), over(1001, 'a');
  EXPECT_TRUE(UploadText(In("at.bin"), at).ok());
  auto st = UploadText(In("over.bin"), over);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid or oversized transfer data");
  EXPECT_EQ(Upload(policy_, In("bad.bin"), "not base64!", false, "00").error().Text(),
            "invalid or oversized transfer data");

  ASSERT_TRUE(fs::WriteFile(In("over.bin"), over, fs::kPrivate).ok());
  auto down = Download(policy_, In("at.bin"), false);
  ASSERT_TRUE(down.ok()) << down.error().Text();
  EXPECT_EQ(*base::Base64Decode(down->data_base64), at);
  EXPECT_EQ(down->sha256, base::Sha256Hex(at));
  EXPECT_EQ(Download(policy_, In("over.bin"), false).error().Text(),
            "transfer exceeds configured size");
  EXPECT_TRUE(OpenDownload(policy_, In("at.bin")).ok());
  EXPECT_EQ(OpenDownload(policy_, In("over.bin")).error().Text(),
            "transfer is not a regular file or exceeds configured size");

  // Expanded archive bytes: the limit exactly, then one more.
  EXPECT_TRUE(
      UploadText(In("x"),
                 testing::MakeZip({{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}}),
                 true)
          .ok());
  st = UploadText(In("y"),
                  testing::MakeZip({{"a", std::string(600, 'a')}, {"b", std::string(401, 'b')}}),
                  true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "expanded archive exceeds limit");
  EXPECT_TRUE(fs::Exists(In("y/a")));  // entries before the failure stay
  EXPECT_FALSE(fs::Exists(In("y/b")));

  // A folder for a channel download: expanded bytes, then the limit's refusal.
  ASSERT_TRUE(fs::WriteFile(In("x/c"), "c", fs::kPrivate).ok());
  EXPECT_EQ(OpenArchive(policy_, In("x")).error().Text(), "archive exceeds configured size");
  EXPECT_EQ(Download(policy_, In("x"), true).error().Text(), "archive exceeds limit");
  ASSERT_TRUE(fs::Remove(In("x/c")).ok());
  EXPECT_TRUE(OpenArchive(policy_, In("x")).ok());
}

TEST_F(TransferTest, ArchiveEntries) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* error;                 // nullptr: unpacked
    std::vector<std::string> present;  // files (relative to the target folder) afterwards
    std::vector<std::string> absent;
  } cases[] = {
      {"plain", {{"a/b.txt", "b"}, {"c.txt", "c"}}, nullptr, {"a/b.txt", "c.txt"}, {}},
      {"backslash separator", {{"a\\b.txt", "b"}}, nullptr, {"a/b.txt"}, {}},
      {"rooted name", {{"/x", "x"}}, nullptr, {"x"}, {}},
      {"folder entry", {{"empty/", "", ZipEntry::kDirectory}}, nullptr, {"empty"}, {}},
      {"parent", {{"../x", "x"}}, "archive path traversal", {}, {"../x"}},
      {"parent with backslash", {{"..\\x", "x"}}, "archive path traversal", {}, {"../x"}},
      {"deep parent", {{"sub/../../x", "x"}}, "archive path traversal", {}, {"../x"}},
      {"drive", {{"C:\\x", "x"}}, "invalid archive path", {}, {}},
      {"data stream", {{"a.txt:s", "x"}}, "invalid archive path", {}, {}},
      {"case duplicate",
       {{"a/b.txt", "1"}, {"A/B.TXT", "2"}},
       "duplicate archive entry",
       {"a/b.txt"},
       {}},
      {"symbolic link",
       {{"l", "/etc/passwd", ZipEntry::kSymlink}},
       "unsupported archive entry type",
       {},
       {"l"}},
      {"longer than declared",
       {{"big", std::string(900, 'z'), ZipEntry::kFile, /*declared=*/10}},
       "archive entry size differs from its declared size",
       {},
       {"big"}},
      {"declared within, content past the limit",
       {{"big", std::string(5000, 'z'), ZipEntry::kFile, /*declared=*/10}},
       "expanded archive exceeds limit",
       {},
       {"big"}},
  };
  for (const auto& c : cases) {
    const std::string target = In(std::string("t-") + c.name);
    auto st = UploadText(target, testing::MakeZip(c.entries), true);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    for (const auto& p : c.present) EXPECT_TRUE(fs::Exists(fs::Join(target, p))) << c.name << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::Exists(fs::Join(target, p))) << c.name << p;
    // No temporary file is left anywhere.
    for (const auto& name : Names(std::string("t-") + c.name)) {
      EXPECT_NE(name.rfind(".zelkaro-", 0), 0u) << c.name << " left " << name;
    }
  }
  EXPECT_FALSE(fs::Exists(fs::Join(dir_, "x")));
}

TEST_F(TransferTest, FolderArchivesRoundTrip) {
  ASSERT_TRUE(UploadText(In("src/a.txt"), "alpha").ok());
  ASSERT_TRUE(UploadText(In("src/sub/b.txt"), "beta").ok());
  ASSERT_TRUE(fs::MkdirAll(In("src/empty"), fs::kPrivate).ok());

  auto src = OpenArchive(policy_, In("src"));
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->temp_path.find(fs::TempDir()), 0u);
  std::string zip(static_cast<size_t>(src->size), '\0');
  ASSERT_EQ(*src->file->Read(zip.data(), zip.size()), zip.size());
  EXPECT_EQ(base::Sha256Hex(zip), src->sha256);
  EXPECT_EQ(testing::ZipNames(zip), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  src->file.reset();
  ASSERT_TRUE(fs::Remove(src->temp_path).ok());

  ASSERT_TRUE(UploadText(In("copy"), zip, true).ok());
  EXPECT_EQ(*fs::ReadFile(In("copy/sub/b.txt")), "beta");

  auto inline_zip = Download(policy_, In("src"), true);
  ASSERT_TRUE(inline_zip.ok()) << inline_zip.error().Text();
  EXPECT_EQ(testing::ZipNames(*base::Base64Decode(inline_zip->data_base64)),
            (std::vector<std::string>{"a.txt", "sub/b.txt"}));

  // An empty folder is a valid archive without entries.
  auto empty = Download(policy_, In("src/empty"), true);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(testing::ZipNames(*base::Base64Decode(empty->data_base64)).empty());

  EXPECT_EQ(OpenArchive(policy_, In("src/a.txt")).error().Text(),
            "archive source is not a directory");
  EXPECT_EQ(OpenArchive(policy_, In("missing")).error().Text(),
            "archive source is not a directory");
}

TEST_F(TransferTest, StagedUploads) {
  const std::string staged = fs::Join(dir_, "staged");
  ASSERT_TRUE(fs::WriteFile(staged, "staged content", fs::kPrivate).ok());
  const std::string hash = base::Sha256Hex("staged content");
  ASSERT_TRUE(UploadFile(policy_, In("f.txt"), staged, false, hash).ok());
  EXPECT_EQ(*fs::ReadFile(In("f.txt")), "staged content");
  EXPECT_EQ(UploadFile(policy_, In("g.txt"), staged, false, "00").error().Text(),
            "transfer hash mismatch");
  EXPECT_FALSE(fs::Exists(In("g.txt")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"f.txt"}));

  const std::string zip = testing::MakeZip({{"z/1.txt", "one"}});
  ASSERT_TRUE(fs::WriteFile(staged, zip, fs::kPrivate).ok());
  ASSERT_TRUE(UploadFile(policy_, In("unz"), staged, true, base::Sha256Hex(zip)).ok());
  EXPECT_EQ(*fs::ReadFile(In("unz/z/1.txt")), "one");
  EXPECT_EQ(UploadFile(policy_, In("unz"), staged, true, "").error().Text(),
            "transfer hash mismatch or size exceeded");

  ASSERT_TRUE(fs::WriteFile(staged, std::string(1001, 'x'), fs::kPrivate).ok());
  EXPECT_EQ(UploadFile(policy_, In("big"), staged, false, "00").error().Text(),
            "transfer exceeds configured size");
}

TEST_F(TransferTest, PathsOutsideTheRoots) {
  const std::string outside = fs::Join(dir_, "outside.txt");
  for (const std::string& path : {outside, root_ + "X"}) {
    EXPECT_EQ(UploadText(path, "x").error().Text(), "path is outside configured transfer roots")
        << path;
  }
  EXPECT_EQ(UploadText(fs::Join(root_, "..") + "/outside.txt", "x").error().Text(),
            "path is outside configured transfer roots");
  EXPECT_EQ(UploadText("relative.txt", "x").error().Text(),
            "transfer path must be a canonical local absolute path");
  EXPECT_FALSE(fs::Exists(outside));
}

}  // namespace
}  // namespace zelkaro::transfer
