// The outcome of a write that was queued without waiting for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <utility>

#include "base/result.h"

namespace zelkaro::net {

class PendingWrite {
 public:
  PendingWrite(std::future<base::Status> done, base::Error closed)
      : done_(std::move(done)), closed_(std::move(closed)) {}

  // Whether the write has ended (Wait then returns at once).
  bool Ready() const {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Blocks until the write ended: its status, or the connection's closed error when the
  // connection went away with the write still queued.
  base::Status Wait() {
    try {
      return done_.get();
    } catch (const std::future_error&) {
      return closed_;
    }
  }

 private:
  std::future<base::Status> done_;
  base::Error closed_;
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
