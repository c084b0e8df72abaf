#include "net/relay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkaro::net {
namespace {

struct Queued {
  PendingWrite write;
  size_t bytes;
};

// Waits for writes queued on one connection in this order; the first failure. Writes end in
// order, so as a rule only the wait for the last one sleeps.
base::Status WaitInOrder(std::vector<Queued>& writes) {
  if (writes.empty()) return base::Ok();
  base::Status last = writes.back().write.Wait();
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    if (auto st = writes[i].write.Wait(); !st.ok()) return st;
  }
  return last;
}

// What the reading's handlers and the relaying thread share. While the reading runs, the handlers
// queue writes and take finished ones off the front; while it is paused, the thread takes the
// oldest ones and waits for them.
struct Flow {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> writes;          // queued on `to` and not known to have ended, oldest first
  size_t bytes = 0;                   // their size
  bool full = false;                  // the window is full: the reading paused
  std::optional<base::Error> failed;  // a write that failed
  std::optional<base::Error> ended;   // why the reading ended

  bool Full() const { return writes.size() >= kRelayWindowWrites || bytes >= kRelayWindowBytes; }
  bool HalfFree() const {
    return writes.size() <= kRelayWindowWrites / 2 && bytes <= kRelayWindowBytes / 2;
  }
  Queued PopOldest() {
    Queued oldest = std::move(writes.front());
    writes.pop_front();
    bytes -= oldest.bytes;
    return oldest;
  }
  // Takes the writes that have ended off the front (without waiting); false when one failed.
  bool Retire() {
    while (!writes.empty() && writes.front().write.Ready()) {
      if (auto st = PopOldest().write.Wait(); !st.ok()) {
        failed = st.error();
        return false;
      }
    }
    return true;
  }
};

}  // namespace

RelayEnd RelayMessages(WsConnection& from, WsConnection& to) {
  Flow f;
  from.ReadEach(
      [&](WsMessage msg) {
        if (!msg.binary) return;
        const size_t size = msg.data.size();
        PendingWrite write = to.QueueBinary(std::move(msg.data));
        std::lock_guard<std::mutex> lock(f.mu);
        f.writes.push_back(Queued{std::move(write), size});
        f.bytes += size;
        const bool ok = f.Retire();
        if (!ok || f.Full()) {
          from.PauseReading();
          f.full = ok;
          f.cv.notify_all();
        }
      },
      [&](base::Error err) {
        std::lock_guard<std::mutex> lock(f.mu);
        f.ended = std::move(err);
        f.cv.notify_all();
      });

  std::unique_lock<std::mutex> lock(f.mu);
  for (;;) {
    f.cv.wait(lock, [&] { return f.full || f.failed || f.ended; });
    if (f.failed || !f.full) break;
    // The reading is paused: the handlers leave the queue alone until it resumes.
    std::vector<Queued> oldest;
    while (!f.HalfFree()) oldest.push_back(f.PopOldest());
    lock.unlock();
    base::Status st = WaitInOrder(oldest);
    lock.lock();
    if (!st.ok()) {
      f.failed = st.error();
      break;
    }
    f.full = false;
    lock.unlock();
    from.ResumeReading();
    lock.lock();
  }
  if (!f.failed) {
    // The reading ended: what it brought before reaches `to` first.
    std::vector<Queued> rest;
    while (!f.writes.empty()) rest.push_back(f.PopOldest());
    lock.unlock();
    (void)WaitInOrder(rest);
    lock.lock();
  }
  RelayEnd end = f.failed ? RelayEnd{*f.failed, true} : RelayEnd{*f.ended, false};
  // The handlers use this frame: the reading ends before it goes.
  if (!f.ended) {
    lock.unlock();
    from.Close();
    lock.lock();
    f.cv.wait(lock, [&] { return f.ended.has_value(); });
  }
  return end;
}

}  // namespace zelkaro::net
