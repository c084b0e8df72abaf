#include "logrotate/writer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/testing/os.h"

namespace zelkaro::logrotate {
namespace {

namespace fs = platform::fs;
using base::ErrorKind;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-logrotate-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = fs::Join(dir_, "agent.log");
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::string Read(const std::string& path) {
    auto data = fs::ReadFile(path);
    EXPECT_TRUE(data.ok()) << path << ": " << data.error().Text();
    return data.ok() ? *data : std::string();
  }
  // A line of exactly 60 bytes tagged with c.
  static std::string Line60(char c) { return std::string(59, c) + "\n"; }

  std::string dir_;
  std::string path_;
};

TEST_F(WriterTest, InvalidRetentionSettingsCreateNoFile) {
  struct Case {
    int64_t max_bytes;
    int backups;
  };
  for (const Case& c : {Case{0, 5}, Case{100, 0}, Case{-1, 1}, Case{100, -3}}) {
    auto w = Writer::Open(path_, c.max_bytes, c.backups, fs::kPrivate);
    ASSERT_FALSE(w.ok()) << c.max_bytes << " " << c.backups;
    EXPECT_EQ(w.error().Text(), "invalid log retention settings");
    EXPECT_FALSE(fs::Exists(path_));
  }
}

TEST_F(WriterTest, OpenCreatesFileWithModeAndAppends) {
  ASSERT_TRUE(fs::WriteFile(path_, "old\n", fs::kPrivate).ok());
  {
    auto w = Writer::Open(path_, 1000, 2, fs::kPrivate);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    auto n = (*w)->Write("new\n");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, 4u);
  }
  EXPECT_EQ(Read(path_), "old\nnew\n");

  std::string fresh = fs::Join(dir_, "fresh.log");
  auto w = Writer::Open(fresh, 1000, 2, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  EXPECT_MODE(fresh, 0600);

  auto missing = Writer::Open(fs::Join(dir_, "no/such/dir.log"), 1000, 2, fs::kPrivate);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}

TEST_F(WriterTest, RotatesIntoNumberedBackupsAndDropsTheOldest) {
  auto w = Writer::Open(path_, 100, 2, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE((*w)->Write(Line60(c)).ok());
  EXPECT_EQ(Read(path_), Line60('c'));
  EXPECT_EQ(Read(path_ + ".1"), Line60('b'));
  EXPECT_EQ(Read(path_ + ".2"), Line60('a'));

  ASSERT_TRUE((*w)->Write(Line60('d')).ok());
  EXPECT_EQ(Read(path_), Line60('d'));
  EXPECT_EQ(Read(path_ + ".1"), Line60('c'));
  EXPECT_EQ(Read(path_ + ".2"), Line60('b'));
  EXPECT_FALSE(fs::Exists(path_ + ".3"));
}

TEST_F(WriterTest, WritesWithinTheLimitStayInTheLiveFile) {
  auto w = Writer::Open(path_, 100, 1, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(std::string(40, 'x')).ok());
  ASSERT_TRUE((*w)->Write(std::string(60, 'y')).ok());  // exactly 100 bytes: no rotation
  EXPECT_EQ(Read(path_), std::string(40, 'x') + std::string(60, 'y'));
  EXPECT_FALSE(fs::Exists(path_ + ".1"));
}

TEST_F(WriterTest, OversizedRecordIsWrittenWholeIntoAFreshFile) {
  auto w = Writer::Open(path_, 10, 3, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  std::string big1(25, '1'), big2(30, '2');
  ASSERT_TRUE((*w)->Write(big1).ok());  // the empty live file is rotated away as well
  ASSERT_TRUE((*w)->Write(big2).ok());
  EXPECT_EQ(Read(path_), big2);
  EXPECT_EQ(Read(path_ + ".1"), big1);
  EXPECT_EQ(Read(path_ + ".2"), "");
}

TEST_F(WriterTest, FailedRenameKeepsTheLiveFileAndLosesOnlyTheCurrentLine) {
  auto w = Writer::Open(path_, 100, 1, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(Line60('a')).ok());
  // A non-empty directory where the first backup belongs blocks the rotation.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(path_ + ".1", "inner"), fs::kPrivate).ok());

  auto failed = (*w)->Write(Line60('b'));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Text().find("rename"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(Read(path_), Line60('a'));

  // Once the obstacle is gone, the next line rotates normally.
  ASSERT_TRUE(fs::RemoveAll(path_ + ".1").ok());
  ASSERT_TRUE((*w)->Write(Line60('c')).ok());
  EXPECT_EQ(Read(path_), Line60('c'));
  EXPECT_EQ(Read(path_ + ".1"), Line60('a'));
}

TEST_F(WriterTest, RemovedLiveFileIsRecreatedOnRotation) {
  auto w = Writer::Open(path_, 100, 2, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(Line60('a')).ok());
  ASSERT_TRUE(fs::Remove(path_).ok());  // e.g. deleted by an operator while open
  // The open handle still counts 60 bytes, so this write rotates; the missing live file is not
  // an error and a new one is created.
  ASSERT_TRUE((*w)->Write(Line60('b')).ok());
  EXPECT_EQ(Read(path_), Line60('b'));
  EXPECT_FALSE(fs::Exists(path_ + ".1"));
}

TEST_F(WriterTest, CloseIsIdempotentAndEndsWriting) {
  auto w = Writer::Open(path_, 100, 1, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_TRUE((*w)->Close().ok());
  auto n = (*w)->Write("late\n");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(Read(path_), "");
}

TEST_F(WriterTest, ConcurrentWritersNeverSplitOrLoseLines) {
  constexpr int kThreads = 8, kLines = 60, kBackups = 200;
  auto w = Writer::Open(path_, 500, kBackups, fs::kPrivate);
  ASSERT_TRUE(w.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE((*w)->Write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                " ....................\n")
                        .ok());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::multiset<std::string> seen;
  for (int n = 0; n <= kBackups; ++n) {
    std::string p = n == 0 ? path_ : path_ + "." + std::to_string(n);
    if (!fs::Exists(p)) continue;
    std::string data = Read(p);
    EXPECT_LE(data.size(), 500u) << p;
    ASSERT_TRUE(data.empty() || data.back() == '\n') << p;
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find('\n', start);
      seen.insert(data.substr(start, end - start));
      start = end + 1;
    }
  }
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert("thread " + std::to_string(t) + " line " + std::to_string(i) +
                  " ....................");
    }
  }
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace zelkaro::logrotate
