#include "jobrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace zelkaro::agent {
namespace {
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Jobs that block until released, counting how many run at once.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++now_;
      peak_ = std::max(peak_, now_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --now_;
      ++finished_;
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return now_ == n; });
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int now_ = 0, peak_ = 0, finished_ = 0;
};

TEST(JobRunnerTest, EveryJobRunsOnceWithinTheBound) {
  Gate gate;
  std::atomic<int> idle{0};
  JobRunner runner(
      4, [&] { ++idle; }, kIdleThreadExit, 0ms);
  std::mutex order_mu;
  std::vector<int> order;
  for (int i = 0; i < 40; ++i) {
    runner.Submit(
        base::Context::Background(),
        [&, i, job = gate.Job()] {
          {
            std::lock_guard lock(order_mu);
            order.push_back(i);
          }
          job();
        },
        [] { ADD_FAILURE() << "no job was cancelled"; });
  }
  ASSERT_TRUE(gate.WaitRunning(4));
  EXPECT_EQ(runner.waiting(), 36u);
  gate.Open();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       gate.finished() < 40 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(gate.finished(), 40);
  EXPECT_EQ(gate.peak(), 4);
  // The last job's thread runs the idle callback once it is back in its wait; a stop before
  // that would rightly skip it.
  EXPECT_TRUE(Eventually([&] { return idle.load() >= 1; }));
  ASSERT_TRUE(runner.Stop(10s));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());
}

TEST(JobRunnerTest, IdleThreadsEndAndNewJobsStartNewOnes) {
  JobRunner runner(4, {}, 50ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    runner.Submit(
        base::Context::Background(), [&] { ++done; }, [] {});
  ASSERT_TRUE(Eventually([&] { return done == 8 && runner.threads() == 0; }));
  for (int i = 0; i < 8; ++i)
    runner.Submit(
        base::Context::Background(), [&] { ++done; }, [] {});
  ASSERT_TRUE(Eventually([&] { return done == 16; }));
  EXPECT_TRUE(runner.Stop(10s));
  EXPECT_EQ(runner.threads(), 0u);
}

TEST(JobRunnerTest, TheIdleCallbackWaitsForAQuietSpell) {
  // A stream of jobs, each submitted as the one before ends, and then a pause: the callback runs
  // once, after the pause, and again after the next job.
  std::atomic<int> idle{0};
  JobRunner runner(
      2, [&] { ++idle; }, kIdleThreadExit, 1500ms);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    runner.Submit(
        base::Context::Background(), [&] { ran.set_value(); }, [] {});
    ran.get_future().wait();
  }
  EXPECT_EQ(idle.load(), 0);
  ASSERT_TRUE(Eventually([&] { return idle == 1; }));
  runner.Submit(
      base::Context::Background(), [] {}, [] {});
  ASSERT_TRUE(Eventually([&] { return idle == 2; }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(idle.load(), 2);
  EXPECT_TRUE(runner.Stop(10s));
}

TEST(JobRunnerTest, WaitingJobsLeaveTheQueueInArrivalOrder) {
  Gate gate;
  JobRunner runner(1);
  runner.Submit(base::Context::Background(), gate.Job(), [] {});
  ASSERT_TRUE(gate.WaitRunning(1));
  std::vector<int> order;  // one job at a time: no lock needed
  for (int i = 0; i < 20; ++i) {
    runner.Submit(
        base::Context::Background(), [&, i] { order.push_back(i); }, [] {});
  }
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runner.running() == 0 && runner.waiting() == 0; }));
  ASSERT_TRUE(runner.Stop(10s));
  ASSERT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(JobRunnerTest, AWaitingJobCancelledLeavesTheQueueAtOnce) {
  Gate gate;
  JobRunner runner(1);
  runner.Submit(base::Context::Background(), gate.Job(), [] {});
  ASSERT_TRUE(gate.WaitRunning(1));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> ran{false}, answered{false};
  runner.Submit(
      ctx, [&] { ran = true; }, [&] { answered = true; });
  EXPECT_EQ(runner.waiting(), 1u);
  cancel();  // answered in this thread, while the slot is still taken
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(runner.waiting(), 0u);
  // A job whose context has already ended is answered without waiting.
  std::atomic<bool> late{false};
  runner.Submit(
      ctx, [&] { ran = true; }, [&] { late = true; });
  EXPECT_TRUE(late.load());
  gate.Open();
  ASSERT_TRUE(runner.Stop(10s));
  EXPECT_FALSE(ran.load());
}

TEST(JobRunnerTest, StopAnswersWaitingJobsAndRefusesNewOnes) {
  Gate gate;
  JobRunner runner(1);
  runner.Submit(base::Context::Background(), gate.Job(), [] {});
  ASSERT_TRUE(gate.WaitRunning(1));
  std::atomic<int> canceled{0};
  runner.Submit(
      base::Context::Background(), [] {}, [&] { ++canceled; });
  // The running job does not end in time.
  EXPECT_FALSE(runner.Stop(50ms));
  EXPECT_EQ(canceled.load(), 1);
  runner.Submit(
      base::Context::Background(), [] { ADD_FAILURE(); }, [&] { ++canceled; });
  EXPECT_EQ(canceled.load(), 2);
  gate.Open();
  EXPECT_TRUE(runner.Stop(10s));
  EXPECT_EQ(gate.finished(), 1);
}

}  // namespace
}  // namespace zelkaro::agent
