#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelkaro::base {
namespace {
using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  std::atomic<int> calls{0};
  child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(child.WaitFor(10s));
  t.join();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  child_cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, EndedAndDroppedChildrenLeaveNothingBehind) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  const size_t deadlines = detail::PendingDeadlines();
  for (int i = 0; i < 10000; ++i) {
    auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
    auto [grandchild, grandchild_cancel] = Context::WithCancel(child);
    if (i % 2 == 0) child_cancel();  // the other half are dropped while still running
  }
  EXPECT_EQ(detail::PendingDeadlines(), deadlines);
  EXPECT_EQ(detail::RegisteredCallbacks(parent), 0u);
  // A live child stays registered until it goes.
  {
    auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
    EXPECT_EQ(detail::RegisteredCallbacks(parent), 1u);
    EXPECT_EQ(detail::PendingDeadlines(), deadlines + 1);
  }
  EXPECT_EQ(detail::RegisteredCallbacks(parent), 0u);
  cancel();
  EXPECT_EQ(detail::PendingDeadlines(), deadlines - 1);
}

TEST(ContextTest, DeadlineFiresCallbackWithoutWaiter) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));  // the first reason stays
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
  EXPECT_FALSE(Context::Background().Err().has_value());
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status st = Sleep(ctx, 1h);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms).ok());
}

}  // namespace
}  // namespace zelkaro::base
