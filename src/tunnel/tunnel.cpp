#include "tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelkaro::tunnel {
namespace {

using base::Error;
using base::ErrorKind;

Error ByteLimitError() { return Error(ErrorKind::kTooLarge, "tunnel byte limit reached"); }
Error IdleError() { return Error(ErrorKind::kTimeout, "tunnel idle timeout"); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the two tasks and the supervisor share. Held by a shared pointer: the context's callback
// may still run after the supervisor removed it.
struct Shared {
  explicit Shared(int64_t max) : max_bytes(max) {}

  const int64_t max_bytes;
  std::atomic<int64_t> up{0}, down{0};
  std::atomic<int64_t> last_activity{NowNanos()};  // ns since 1970

  void Touch() { last_activity.store(NowNanos()); }
  bool LimitReached() const { return max_bytes > 0 && up.load() + down.load() >= max_bytes; }

  // The supervisor's queue: each task reports its end once, so two places mean no task waits.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> ended[2];  // in the order the tasks ended
  int ended_count = 0;
  bool canceled = false;

  void Report(base::Status st) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ended[ended_count++] = std::move(st);
    }
    cv.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu);
      canceled = true;
    }
    cv.notify_all();
  }
};

// WebSocket to TCP. Messages are handed to the target on the WebSocket's own thread, written
// there at once when the target's socket takes them; a write that has to wait pauses the reading,
// and this thread waits for it before the reading goes on. Reports its end before it closes the
// WebSocket (which ends the other direction's feeding with "closed").
void TowardsTarget(net::WsConnection& ws, net::TcpConnection& tcp, Shared& s) {
  struct Flow {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<net::PendingWrite> waiting;  // a write the socket did not take at once
    bool limit = false;                        // the byte limit was reached with that write
    std::optional<base::Status> failed;        // a write that failed at once
    std::optional<Error> ended;                // why the reading ended
  };
  Flow f;
  ws.ReadEach(
      [&](net::WsMessage msg) {
        if (!msg.binary) return;
        s.Touch();
        // The byte limit counts what was handed to the target.
        s.down += static_cast<int64_t>(msg.data.size());
        net::PendingWrite write = tcp.QueueWrite(std::move(msg.data));
        const bool limit = s.LimitReached();
        if (write.Ready() && !limit) {
          if (auto st = write.Wait(); !st.ok()) {
            ws.PauseReading();
            std::lock_guard<std::mutex> lock(f.mu);
            f.failed = std::move(st);
            f.cv.notify_all();
          }
          return;
        }
        ws.PauseReading();
        std::lock_guard<std::mutex> lock(f.mu);
        f.waiting.emplace(std::move(write));
        f.limit = limit;
        f.cv.notify_all();
      },
      [&](Error err) {
        std::lock_guard<std::mutex> lock(f.mu);
        f.ended = std::move(err);
        f.cv.notify_all();
      });
  base::Status result;
  std::unique_lock<std::mutex> lock(f.mu);
  for (;;) {
    f.cv.wait(lock, [&] { return f.waiting || f.failed || f.ended; });
    if (f.failed) {
      result = *f.failed;
      break;
    }
    if (f.waiting) {
      net::PendingWrite write = std::move(*f.waiting);
      f.waiting.reset();
      const bool limit = f.limit;
      lock.unlock();
      base::Status st = write.Wait();
      if (st.ok() && !limit) ws.ResumeReading();
      lock.lock();
      if (!st.ok() || limit) {
        result = st.ok() ? base::Status(ByteLimitError()) : st;
        break;
      }
      continue;
    }
    result = *f.ended;
    break;
  }
  s.Report(std::move(result));
  // The handlers use this frame: the reading ends before it goes.
  if (!f.ended) {
    lock.unlock();
    ws.Close();
    lock.lock();
    f.cv.wait(lock, [&] { return f.ended.has_value(); });
  }
}

#if !defined(_WIN32)
// TCP to WebSocket, read on the WebSocket's own thread: each read becomes one message there.
void FeedBroker(net::WsConnection& ws, net::TcpConnection& tcp, const std::shared_ptr<Shared>& s,
                size_t read_chunk) {
  // As many messages in flight as the threaded relay below keeps (four reads of four messages).
  constexpr size_t kWindow = 16;
  ws.FeedFrom(
      tcp, read_chunk, kWindow,
      [s](size_t n) -> base::Status {
        s->Touch();
        s->up += static_cast<int64_t>(n);
        if (s->LimitReached()) return ByteLimitError();
        return base::Ok();
      },
      [s](base::Status st) { s->Report(std::move(st)); });
}
#else
// TCP to WebSocket. What one read brings (up to kReadsPerBatch messages' worth) goes to the
// WebSocket's thread in one hand-off, as messages of at most read_chunk bytes.
base::Status TowardsBroker(net::WsConnection& ws, net::TcpConnection& tcp, Shared& s,
                           size_t read_chunk) {
  constexpr size_t kReadsPerBatch = 4;
  std::vector<char> buf(read_chunk * kReadsPerBatch);
  net::WriteWindow window;
  for (;;) {
    auto n = tcp.ReadSome(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    // At the end of the stream, what was read before reaches the broker before the relay ends.
    if (*n == 0) return window.Drain();
    s.Touch();
    s.up += static_cast<int64_t>(*n);
    if (s.LimitReached()) return ByteLimitError();
    std::vector<std::string> messages;
    for (size_t at = 0; at < *n; at += read_chunk) {
      messages.emplace_back(buf.data() + at, std::min(read_chunk, *n - at));
    }
    ZK_RETURN_IF_ERROR(window.Add(ws.QueueBinaryBatch(std::move(messages))));
  }
}
#endif

}  // namespace

std::pair<Stats, base::Status> RelayBoundedContext(const base::Context& ctx, net::WsConnection& ws,
                                                   net::TcpConnection& tcp,
                                                   std::chrono::milliseconds idle, int64_t maxBytes,
                                                   std::chrono::milliseconds tick,
                                                   size_t read_chunk) {
  auto s = std::make_shared<Shared>(maxBytes);
  std::thread to_target([&ws, &tcp, s] { TowardsTarget(ws, tcp, *s); });
  if (read_chunk == 0) read_chunk = kReadChunk;
#if !defined(_WIN32)
  FeedBroker(ws, tcp, s, read_chunk);
#else
  std::thread to_broker(
      [&ws, &tcp, s, read_chunk] { s->Report(TowardsBroker(ws, tcp, *s, read_chunk)); });
#endif
  auto on_done = ctx.OnDone([s] { s->Cancel(); });

  const int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
  if (tick.count() <= 0) tick = std::chrono::milliseconds(1);
  base::Status result;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      if (s->cv.wait_for(lock, tick, [&] { return s->ended_count > 0 || s->canceled; })) {
        if (s->ended_count > 0) {
          result = *s->ended[0];
        } else {
          result = ctx.Err().value_or(Error::Canceled());
        }
        break;
      }
      if (s->LimitReached()) {
        result = ByteLimitError();
        break;
      }
      if (NowNanos() - s->last_activity.load() >= idle_ns) {
        result = IdleError();
        break;
      }
    }
  }
  ctx.RemoveCallback(on_done);
  ws.Close();
  tcp.Close();
  to_target.join();
#if defined(_WIN32)
  to_broker.join();
#endif
  return {Stats{s->up.load(), s->down.load()}, std::move(result)};
}

std::pair<Stats, base::Status> Relay(net::WsConnection& ws, net::TcpConnection& tcp,
                                     std::chrono::milliseconds idle) {
  return RelayBoundedContext(base::Context::Background(), ws, tcp, idle, 0);
}

}  // namespace zelkaro::tunnel
