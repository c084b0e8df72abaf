// Runs the agent's jobs on a bounded set of threads. A job beyond the bound waits in a queue,
// before anything about it is decided or recorded, until a running job ends; it leaves the queue
// in arrival order. A waiting job whose context ends is taken out of the queue at once and
// answered through its own callback instead of running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace zelkaro::agent {

// How many jobs run at once. Each running job holds a thread, a supervisor process and about
// eight file descriptors.
inline constexpr size_t kMaxRunningJobs = 32;
// How long a job thread waits for the next job before it ends.
inline constexpr std::chrono::seconds kIdleThreadExit{10};
// How long the runner must have been without jobs before the idle callback runs: once after a
// burst or a stream of jobs, not between two of them.
inline constexpr std::chrono::seconds kIdleCallbackDelay{1};

class JobRunner {
 public:
  // idle runs on a job thread once the runner has had no running or waiting job for idle_delay
  // (zero: as soon as the last job ends); a job thread that has had nothing to do for
  // idle_thread_exit ends.
  explicit JobRunner(size_t max_running, std::function<void()> idle = {},
                     std::chrono::milliseconds idle_thread_exit = kIdleThreadExit,
                     std::chrono::milliseconds idle_delay = kIdleCallbackDelay);
  // Waits for every job (see Stop).
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs work on a job thread as soon as one is free. When ctx ends while the job still waits,
  // the job leaves the queue and canceled runs instead (in the thread that ended ctx) and work
  // never runs. After Stop, canceled runs at once.
  void Submit(const base::Context& ctx, std::function<void()> work, std::function<void()> canceled);

  // Refuses new jobs and waits up to timeout for the running ones to end (callers end their
  // contexts first); waiting jobs are not started. Returns true when every job thread has ended
  // (they are then joined); false when some still run after the timeout.
  bool Stop(std::chrono::milliseconds timeout);

  size_t running() const;
  size_t waiting() const;
  size_t threads() const;  // job threads that have not ended

 private:
  struct Job;
  void Work();
  void JoinExited(std::unique_lock<std::mutex>& lock);
  void Cancel(const std::shared_ptr<Job>& job);

  const size_t max_running_;
  const std::function<void()> idle_;
  const std::chrono::milliseconds idle_thread_exit_;
  const std::chrono::milliseconds idle_delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a job was queued, or stop
  std::condition_variable done_cv_;  // a job ended
  std::deque<std::shared_ptr<Job>> queue_;
  size_t running_ = 0;
  size_t threads_ = 0;       // job threads started (each runs one job after another)
  size_t idle_threads_ = 0;  // of those, waiting for a job
  bool stopping_ = false;
  bool idle_due_ = false;  // the last job ended and idle_ has not run since
  std::chrono::steady_clock::time_point idle_since_;  // when that job ended
  std::list<std::thread> pool_;
  std::vector<std::thread::id> exited_;  // threads that ended on their own, to be joined
};

}  // namespace zelkaro::agent
