#include "jobrunner.h"

#include <algorithm>
#include <vector>

namespace zelkaro::agent {

struct JobRunner::Job {
  base::Context ctx;
  std::function<void()> work;
  std::function<void()> canceled;
  bool taken = false;  // under mu_: the job left the queue (to run, or to be answered canceled)
};

JobRunner::JobRunner(size_t max_running, std::function<void()> idle,
                     std::chrono::milliseconds idle_thread_exit,
                     std::chrono::milliseconds idle_delay)
    : max_running_(std::max<size_t>(1, max_running)),
      idle_(std::move(idle)),
      idle_thread_exit_(idle_thread_exit),
      idle_delay_(idle_delay) {}

JobRunner::~JobRunner() { (void)Stop(std::chrono::hours(24)); }

void JobRunner::JoinExited(std::unique_lock<std::mutex>& lock) {
  std::list<std::thread> done;
  for (auto it = pool_.begin(); it != pool_.end();) {
    if (std::find(exited_.begin(), exited_.end(), it->get_id()) != exited_.end()) {
      done.splice(done.end(), pool_, it++);
    } else {
      ++it;
    }
  }
  exited_.clear();
  lock.unlock();
  for (auto& t : done) t.join();  // each has returned from Work or is just about to
  lock.lock();
}

void JobRunner::Submit(const base::Context& ctx, std::function<void()> work,
                       std::function<void()> canceled) {
  auto job = std::make_shared<Job>(Job{ctx, std::move(work), std::move(canceled)});
  bool refused = false;
  {
    std::unique_lock lock(mu_);
    if (!exited_.empty()) JoinExited(lock);
    refused = stopping_;
    if (!refused) {
      queue_.push_back(job);
      // Every waiting job that no idle thread will take gets a new thread, up to the bound.
      if (queue_.size() > idle_threads_ && threads_ < max_running_) {
        ++threads_;
        pool_.emplace_back([this] { Work(); });
      }
    }
  }
  if (refused) {  // the runner has stopped
    job->canceled();
    return;
  }
  // After the unlock, so that the woken thread does not at once wait for the lock.
  cv_.notify_one();
  // While the job waits, the end of its context takes it out of the queue. Once it runs, the
  // callback finds it taken and does nothing; the job's own work watches the context then.
  ctx.OnDone([this, weak = std::weak_ptr<Job>(job)] {
    if (auto j = weak.lock()) Cancel(j);
  });
}

void JobRunner::Cancel(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    if (job->taken) return;
    job->taken = true;
    queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  }
  job->canceled();
}

void JobRunner::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_threads_;
    // While the idle callback is due, the wait lasts until its delay has passed since the last
    // job ended.
    const bool due = idle_due_;
    const auto until =
        due ? idle_since_ + idle_delay_ : std::chrono::steady_clock::now() + idle_thread_exit_;
    bool woken = cv_.wait_until(lock, until, [&] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    if (stopping_) return;
    if (!woken && due) {
      // No other thread ran it, and no job ended meanwhile (a later end starts a new delay).
      if (idle_due_ && std::chrono::steady_clock::now() >= idle_since_ + idle_delay_) {
        idle_due_ = false;
        lock.unlock();
        idle_();
        lock.lock();
      }
      continue;
    }
    if (!woken) {
      // Idle for a while: the thread ends (its stack goes back to the system) and is joined by
      // the next caller; a later job starts a new one.
      --threads_;
      exited_.push_back(std::this_thread::get_id());
      return;
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    job->taken = true;
    ++running_;
    idle_due_ = false;
    lock.unlock();
    // A job whose context ended just as it left the queue is answered like a waiting one.
    if (job->ctx.Done()) {
      job->canceled();
    } else {
      job->work();
    }
    job.reset();
    lock.lock();
    --running_;
    done_cv_.notify_all();
    // The idle callback runs from the wait above once its delay passes without a job.
    if (running_ == 0 && queue_.empty() && idle_) {
      idle_due_ = true;
      idle_since_ = std::chrono::steady_clock::now();
    }
  }
}

bool JobRunner::Stop(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Job>> left;
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (auto& job : queue_) {
    job->taken = true;
    left.push_back(std::move(job));
  }
  queue_.clear();
  cv_.notify_all();
  lock.unlock();
  for (auto& job : left) job->canceled();
  lock.lock();
  if (!done_cv_.wait_for(lock, timeout, [&] { return running_ == 0; })) return false;
  std::list<std::thread> pool;
  pool.swap(pool_);
  threads_ = 0;
  exited_.clear();
  lock.unlock();
  for (auto& t : pool) {
    if (t.joinable()) t.join();
  }
  return true;
}

size_t JobRunner::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t JobRunner::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t JobRunner::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace zelkaro::agent
