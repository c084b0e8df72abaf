// Processes outside a run: detached programs and waiting for any process, the same on every
// system.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/testing/os.h"

namespace zelkaro::platform {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

TEST(DetachedProcessTest, RunsOnWithoutBeingWaitedFor) {
  auto dir = fs::MakeTempDir("zk-detached-");
  ASSERT_TRUE(dir.ok());
  const std::string done = fs::Join(*dir, "done");
  auto pid = StartDetached(testing::NativePath(ZK_TEST_CHILD), {"sleep", "300", "touch", done});
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  EXPECT_GT(*pid, 0);
  EXPECT_NE(*pid, CurrentProcessId());
  // It has ended once the waiter says so, or before the waiter could open it.
  auto waiter = ProcessWaiter::Open(*pid);
  if (waiter.ok()) {
    auto ended = waiter->Wait(60s);
    ASSERT_TRUE(ended.ok()) << ended.error().Text();
    EXPECT_TRUE(*ended);
  } else {
    EXPECT_TRUE(waiter.error().Is(ErrorKind::kNotExist)) << waiter.error().Text();
  }
  EXPECT_TRUE(fs::Exists(done));
  (void)fs::RemoveAll(*dir);
}

TEST(DetachedProcessTest, AProgramThatCannotStartIsAnError) {
  auto dir = fs::MakeTempDir("zk-detached-");
  ASSERT_TRUE(dir.ok());
  const std::string programs[] = {fs::Join(*dir, "missing-program"), "zk-no-such-program"};
  for (const std::string& program : programs) {
    auto pid = StartDetached(program, {"arg"});
    ASSERT_FALSE(pid.ok()) << program;
    EXPECT_TRUE(pid.error().Is(ErrorKind::kNotExist)) << pid.error().Text();
    EXPECT_NE(pid.error().Text().find(program), std::string::npos) << pid.error().Text();
  }
  (void)fs::RemoveAll(*dir);
}

// A process of a run is not this process's child: the waiter sees it run, then end, and an
// identifier without a process cannot be opened.
TEST(ProcessWaiterTest, WaitsForAnyProcessToEnd) {
  std::atomic<int> pid{0};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] {
    ProcessSpec spec;
    spec.program = testing::NativePath(ZK_TEST_CHILD);
    spec.args = {"sleep", "60000"};
    spec.on_started = [&](int p) { pid = p; };
    RunProcess(ctx, spec);
  });
  for (int i = 0; i < 3000 && pid == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(pid, 0);
  {
    auto opened = ProcessWaiter::Open(pid);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    ProcessWaiter waiter = std::move(opened).value();
    auto running = waiter.Wait(50ms);
    ASSERT_TRUE(running.ok()) << running.error().Text();
    EXPECT_FALSE(*running);
    cancel();  // the run kills its program
    ProcessWaiter moved = std::move(waiter);
    auto ended = moved.Wait(60s);
    ASSERT_TRUE(ended.ok()) << ended.error().Text();
    EXPECT_TRUE(*ended);
  }
  runner.join();
  auto gone = ProcessWaiter::Open(pid);
  if (gone.ok()) {
    // Windows keeps an ended process for as long as someone holds a handle of it (Wine's server
    // for a moment after the end): it opens as ended.
    EXPECT_FALSE(testing::kPosix);
    EXPECT_TRUE(*gone->Wait(0ms));
  } else {
    EXPECT_TRUE(gone.error().Is(ErrorKind::kNotExist)) << gone.error().Text();
  }
  auto never = ProcessWaiter::Open(2147483644);  // beyond any identifier in use
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error().Is(ErrorKind::kNotExist)) << never.error().Text();
}

}  // namespace
}  // namespace zelkaro::platform
