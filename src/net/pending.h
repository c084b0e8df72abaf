// The outcome of a write that was queued without waiting for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace zelkaro::net {

namespace detail {

// What a queued write and those waiting for it share.
struct WriteState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> status;
  bool waiting = false;  // a thread waits (or waited) for the status
};

}  // namespace detail

class PendingWrite {
 public:
  // A write that has ended already.
  explicit PendingWrite(base::Status status) : status_(std::move(status)) {}
  explicit PendingWrite(std::shared_ptr<detail::WriteState> state) : state_(std::move(state)) {}

  // Whether the write has ended (Wait then returns at once).
  bool Ready() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->status.has_value();
  }

  // Blocks until the write ended: its status, or the connection's closed error when the
  // connection went away with the write still queued.
  base::Status Wait() {
    if (!state_) return status_;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->waiting = true;
    state_->cv.wait(lock, [&] { return state_->status.has_value(); });
    return *state_->status;
  }

 private:
  std::shared_ptr<detail::WriteState> state_;
  base::Status status_;
};

// The connection's side of a PendingWrite. Setting the outcome wakes no one unless a thread waits
// for it, so a stream of writes nobody waits for costs no system call each. Dropped without Set,
// the write ends with closed() (the connection went away with it queued).
class WriteDone {
 public:
  explicit WriteDone(base::Error (*closed)())
      : state_(std::make_shared<detail::WriteState>()), closed_(closed) {}
  WriteDone(WriteDone&& other) noexcept
      : state_(std::move(other.state_)), closed_(other.closed_), set_(other.set_) {}
  WriteDone& operator=(WriteDone&&) = delete;
  WriteDone(const WriteDone&) = delete;
  ~WriteDone() {
    if (state_ && !set_) Set(closed_());
  }

  PendingWrite Pending() const { return PendingWrite(state_); }

  // The first call counts.
  void Set(base::Status status) {
    if (!state_ || set_) return;
    set_ = true;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->status = std::move(status);
      wake = state_->waiting;
    }
    if (wake) state_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::WriteState> state_;
  base::Error (*closed_)();
  bool set_ = false;
};

// Queued writes in flight, oldest first: a relay keeps reading while up to `size` earlier pieces
// are being written, and learns of a failed write at most `size` pieces later.
class WriteWindow {
 public:
  explicit WriteWindow(size_t size = 4) : size_(size) {}

  // Waits for the oldest write first when the window is full; the error of a failed one.
  base::Status Add(PendingWrite write) {
    if (writes_.size() >= size_) {
      if (auto st = PopOldest(); !st.ok()) return st;
    }
    writes_.push_back(std::move(write));
    return base::Ok();
  }
  // Waits for every write in flight; the first error.
  base::Status Drain() {
    while (!writes_.empty()) {
      if (auto st = PopOldest(); !st.ok()) return st;
    }
    return base::Ok();
  }

 private:
  base::Status PopOldest() {
    PendingWrite oldest = std::move(writes_.front());
    writes_.pop_front();
    return oldest.Wait();
  }
  size_t size_;
  std::deque<PendingWrite> writes_;
};

}  // namespace zelkaro::net
