#include "fsretry/fsretry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"

namespace zelkaro::fsretry {
namespace {

using base::Error;
using base::ErrorKind;
using base::Status;
using std::chrono::milliseconds;

struct Recorder {
  std::vector<milliseconds> waits;
  Sleeper sleeper() {
    return [this](milliseconds d) { waits.push_back(d); };
  }
};

TEST(FsRetryTest, SucceedsAtOnceWithoutWaiting) {
  Recorder rec;
  int calls = 0;
  Status st = Do(
      "install transferred file",
      [&]() -> Status {
        ++calls;
        return base::Ok();
      },
      rec.sleeper());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec.waits.empty());
}

TEST(FsRetryTest, BusyOnceThenSuccessWaitsOnce) {
  Recorder rec;
  int calls = 0;
  Status st = Do(
      "activate package directory",
      [&]() -> Status {
        if (++calls == 1) return Error::FromErrno(EBUSY, "rename", "/x/pkg");
        return base::Ok();
      },
      rec.sleeper());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rec.waits, std::vector<milliseconds>{milliseconds(100)});
}

TEST(FsRetryTest, PersistentAccessDeniedUsesTheFullSchedule) {
  Recorder rec;
  int calls = 0;
  Status st = Do(
      "replace credential vault file",
      [&]() -> Status {
        ++calls;
        // Wrapped, as callers usually label their own errors.
        return Error::Wrap("write vault", Error::FromErrno(EACCES, "open", "/s/vault.json"));
      },
      rec.sleeper());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(calls, kMaxCalls);
  const std::vector<milliseconds> want = {milliseconds(100), milliseconds(200),  milliseconds(400),
                                          milliseconds(800), milliseconds(1600), milliseconds(3200),
                                          milliseconds(3200)};
  EXPECT_EQ(rec.waits, want);
  EXPECT_EQ(st.error().Text(),
            "replace credential vault file failed after retry: write vault: open /s/vault.json: "
            "permission denied");
  EXPECT_TRUE(st.error().Is(ErrorKind::kPermission));
  EXPECT_EQ(st.error().FindSysCode(), EACCES);
}

TEST(FsRetryTest, MissingFileIsCalledOnceAndLabelled) {
  auto dir = platform::fs::MakeTempDir("zk-fsretry-");
  ASSERT_TRUE(dir.ok());
  std::string from = platform::fs::Join(*dir, "missing.tmp");
  std::string to = platform::fs::Join(*dir, "target");
  Recorder rec;
  int calls = 0;
  Status st = Do(
      "install transferred file",
      [&] {
        ++calls;
        return platform::fs::Rename(from, to);
      },
      rec.sleeper());
  (void)platform::fs::RemoveAll(*dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_TRUE(st.error().Text().starts_with("install transferred file failed after retry: rename "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
}

TEST(FsRetryTest, ClassifiesFailures) {
  struct Case {
    const char* name;
    Error err;
    bool retryable;
  };
  const Case cases[] = {
      {"EACCES", Error::FromErrno(EACCES, "open", "f"), true},
      {"EPERM", Error::FromErrno(EPERM, "rename", "f"), true},
      {"EBUSY", Error::FromErrno(EBUSY, "rename", "f"), true},
      {"ETXTBSY", Error::FromErrno(ETXTBSY, "open", "f"), true},
      {"wrapped twice", Error::Wrap("a", Error::Wrap("b", Error::FromErrno(EBUSY, "x"))), true},
      {"ENOENT", Error::FromErrno(ENOENT, "open", "f"), false},
      {"ENOSPC", Error::FromErrno(ENOSPC, "write", "f"), false},
      {"plain", Error("checksum mismatch"), false},
      {"EIO", Error::FromErrno(EIO, "write", "f"), false},
      // Windows codes through the Windows table, whatever the build.
      {"access denied", Error::FromWin32(5, "Access is denied.", "open", "f"), true},
      {"sharing violation", Error::FromWin32(32, "in use", "rename", "f"), true},
      {"lock violation", Error::FromWin32(33, "locked", "write", "f"), true},
      {"file not found", Error::FromWin32(2, "not found", "open", "f"), false},
      {"disk full", Error::FromWin32(112, "no space", "write", "f"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryable(c.err), c.retryable) << c.name;
  }
}

}  // namespace
}  // namespace zelkaro::fsretry
