#include "executor/executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/os.h"

namespace zelkaro::executor {
namespace {

using namespace std::chrono_literals;

// The test child program (tests/child) runs the same commands on every system.
wire::JobResult child(std::vector<std::string> commands, std::chrono::nanoseconds timeout = 10s,
                      int64_t limit = 0, const base::Context& ctx = base::Context::Background(),
                      const std::string& input = "") {
  return executor::Run(ctx, platform::testing::NativePath(ZK_TEST_CHILD), commands, input, timeout,
                       limit, nullptr);
}

TEST(ExecutorTest, OutcomeOfExitStatuses) {
  auto ok = child({"out", "hello\n", "err", "warn\n"});
  EXPECT_EQ(ok.State, "succeeded");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "hello\n");
  EXPECT_EQ(ok.Stderr, "warn\n");
  EXPECT_EQ(ok.ErrorCode, "");
  EXPECT_FALSE(ok.Truncated);

  auto three = child({"out", "partial\n", "exit", "3"});
  EXPECT_EQ(three.State, "failed");
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_EQ(three.ErrorCode, "");
  EXPECT_EQ(three.ErrorMessage, "");
  EXPECT_EQ(three.Stdout, "partial\n");

  // A time-out of zero means the default, not an expired deadline.
  EXPECT_EQ(child({}, 0s).State, "succeeded");
  EXPECT_EQ(child({}, -5s).State, "succeeded");
}

TEST(ExecutorTest, StartFailure) {
  auto r = executor::Run(base::Context::Background(), "/nonexistent/zelkaro-tool", {}, "", 5s, 0,
                         nullptr);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorCode, "process_start");
  EXPECT_TRUE(r.ErrorMessage.starts_with("fork/exec /nonexistent/zelkaro-tool: "))
      << r.ErrorMessage;
  if (platform::testing::kPosix) {
    EXPECT_EQ(r.ErrorMessage, "fork/exec /nonexistent/zelkaro-tool: no such file or directory");
  }
}

TEST(ExecutorTest, SharedOutputBudget) {
  auto r = child({"out", "12345678", "err", "abcde"}, 10s, 10);
  EXPECT_EQ(r.State, "succeeded");
  EXPECT_EQ(r.Stdout, "12345678");
  EXPECT_EQ(r.Stderr, "ab");
  EXPECT_TRUE(r.Truncated);

  auto exact = child({"out", "12345678", "err", "ab"}, 10s, 10);
  EXPECT_EQ(exact.Stderr, "ab");
  EXPECT_FALSE(exact.Truncated);

  auto out_only = child({"out", "123456789012"}, 10s, 10);
  EXPECT_EQ(out_only.Stdout, "1234567890");
  EXPECT_TRUE(out_only.Truncated);
}

TEST(ExecutorTest, OutputLimitOutsideTheRangeMeansOneMebibyte) {
  struct Case {
    int64_t limit;
    size_t kept;
    bool truncated;
  } cases[] = {
      {0, 1048576, true},        {-1, 1048576, true},      {9 * 1048576, 1048576, true},
      {8388608, 1048586, false}, {8388609, 1048576, true},
  };
  for (const auto& c : cases) {
    auto r = child({"repeat", "1048586", "z"}, 10s, c.limit);  // 1 MiB + 10 bytes
    EXPECT_EQ(r.State, "succeeded") << c.limit;
    EXPECT_EQ(r.Stdout.size(), c.kept) << c.limit;
    EXPECT_EQ(r.Truncated, c.truncated) << c.limit;
  }
  EXPECT_EQ(EffectiveOutputLimit(1), 1);
  EXPECT_EQ(EffectiveOutputLimit(8388608), 8388608);
}

TEST(ExecutorTest, LimitedBufferReportsEveryWriteComplete) {
  LimitedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Write("h"), 1u);
  EXPECT_EQ(b.Take(), "abcde");
}

TEST(ExecutorTest, TimeOutKeepsOutputSoFar) {
  auto r = child({"out", "before\n", "err", "err\n", "sleep", "30000", "out", "after\n"}, 3s);
  EXPECT_EQ(r.State, "timed_out");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage, "execution deadline exceeded");
  EXPECT_EQ(r.Stdout, "before\n");
  EXPECT_EQ(r.Stderr, "err\n");
}

TEST(ExecutorTest, CancelThroughTheContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = child({"sleep", "30000"}, 10s, 0, ctx);
  canceller.join();
  EXPECT_EQ(r.State, "canceled");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorCode, "canceled");
  EXPECT_EQ(r.ErrorMessage, "execution canceled by operator");

  // A job cancelled before it starts is reported the same way and runs nothing.
  auto dir = platform::fs::MakeTempDir("zk-exec-");
  ASSERT_TRUE(dir.ok());
  std::string mark = platform::fs::Join(*dir, "ran");
  auto early = child({"touch", mark}, 10s, 0, ctx);
  EXPECT_EQ(early.State, "canceled");
  EXPECT_FALSE(platform::fs::Exists(mark));
  ASSERT_TRUE(platform::fs::RemoveAll(*dir).ok());
}

TEST(ExecutorTest, BackgroundProcessesEndWithTheJob) {
  auto r = child({"spawn", "30000", "spawn", "30000"}, 20s);
  EXPECT_EQ(r.State, "succeeded");
  std::vector<std::string> pids = base::Split(base::TrimSpace(r.Stdout), '\n');
  ASSERT_EQ(pids.size(), 2u) << r.Stdout;
  for (const std::string& pid : pids) {
    EXPECT_EQ(child({"alive", base::TrimSpace(pid)}).Stdout, "0\n") << pid;
  }
}

TEST(ExecutorTest, StandardInput) {
  auto r = child({"count"}, 10s, 0, base::Context::Background(), std::string(300000, 'x'));
  EXPECT_EQ(r.State, "succeeded");
  EXPECT_EQ(r.Stdout, "300000\n");
}

TEST(RunAsTest, SplitUserName) {
  struct Case {
    std::string name, domain, user;
  } cases[] = {
      {"CORP\\alice", "CORP", "alice"},
      {"alice@corp.example", "", "alice@corp.example"},
      {"alice", ".", "alice"},
      {"CORP\\alice@x", "CORP", "alice@x"},    // the backslash comes first
      {"alice@corp\\x", "", "alice@corp\\x"},  // the at-sign comes first
      {".\\alice", ".", "alice"},
  };
  for (const auto& c : cases) {
    UserName n = SplitUserName(c.name);
    EXPECT_EQ(n.domain, c.domain) << c.name;
    EXPECT_EQ(n.user, c.user) << c.name;
  }
}

TEST(RunAsTest, RefusedLogonRunsNothing) {
  if (platform::testing::UnderWine()) GTEST_SKIP() << "Wine's LogonUser accepts any credentials";
  auto dir = platform::fs::MakeTempDir("zk-exec-");
  ASSERT_TRUE(dir.ok());
  std::string mark = platform::fs::Join(*dir, "ran");
  auto r = RunAs(base::Context::Background(), platform::testing::NativePath(ZK_TEST_CHILD),
                 {"touch", mark}, "", "zelkaro-no-such-user", "s3cret-Passw0rd", 5s, 0);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorCode, "credential_logon");
  EXPECT_FALSE(r.ErrorMessage.empty());
  EXPECT_EQ(r.ErrorMessage.find("s3cret"), std::string::npos);
  EXPECT_FALSE(platform::fs::Exists(mark));
  ASSERT_TRUE(platform::fs::RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace zelkaro::executor
