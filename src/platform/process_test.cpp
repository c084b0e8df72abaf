// Processes outside a run: detached programs and waiting for any process, the same on every
// system.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/system.h"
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

// A detached program with input: it reads what was written, its executable can be asked for,
// and it can be ended by its identifier.
TEST(DetachedProcessTest, InputExecutableAndEnd) {
  auto dir = fs::MakeTempDir("zk-detached-");
  ASSERT_TRUE(dir.ok());
  const std::string saved = fs::Join(*dir, "saved");
  const std::string child = testing::NativePath(ZK_TEST_CHILD);
  auto pid = StartDetachedWithInput(child, {"save", saved, "sleep", "60000"}, "token\n");
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  for (int i = 0; i < 3000 && fs::ReadFile(saved).value_or("") != "token\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fs::ReadFile(saved).value_or(""), "token\n");
  auto exe = ProcessExecutable(*pid);
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  EXPECT_EQ(fs::Base(*exe), fs::Base(child));
  auto waiter = ProcessWaiter::Open(*pid);
  ASSERT_TRUE(waiter.ok()) << waiter.error().Text();
  ASSERT_TRUE(KillProcess(*pid).ok());
  auto ended = waiter->Wait(30s);
  ASSERT_TRUE(ended.ok() && *ended);
  // Gone: nothing to ask or to end (the system may take a moment to let go of the identifier).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto after = ProcessExecutable(*pid);
    gone = !after.ok() && after.error().Is(ErrorKind::kNotExist);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(KillProcess(0).error().Is(ErrorKind::kInvalidInput));
  // A program that ends without reading its input: writing fails or succeeds into the pipe's
  // buffer, and never ends this process.
  auto quick = StartDetachedWithInput(child, {"exit", "0"}, std::string(1 << 20, 'x'));
  if (!quick.ok()) {
    EXPECT_NE(quick.error().Text().find("standard input"), std::string::npos);
  }
  (void)fs::RemoveAll(*dir);
}

TEST(RunProcessEnvironmentTest, NamedVariablesAreLeftOut) {
  platform::SetEnv("ZK_TEST_KEEP", "kept");
  platform::SetEnv("ZK_TEST_DROP", "dropped");
  std::string out;
  ProcessSpec spec;
  spec.program = testing::NativePath(ZK_TEST_CHILD);
  spec.args = {"env", "ZK_TEST_KEEP", "env", "ZK_TEST_DROP"};
  spec.on_stdout = [&](std::string_view s) { out.append(s); };
  spec.unset_environment = {"ZK_TEST_DROP"};
  auto outcome = RunProcess(base::Context::Background(), spec);
  ASSERT_EQ(outcome.failed_step, ProcessStep::kNone);
  EXPECT_EQ(out, "kept\n\n");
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
