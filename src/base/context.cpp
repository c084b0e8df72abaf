#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkaro::base {
namespace detail {

using TimerKey = std::pair<Context::Clock::time_point, std::uint64_t>;
void RemoveDeadline(const TimerKey& key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  // A context dropped without being cancelled leaves nothing behind in its parent or the timer.
  ~ContextState() {
    if (timer_key) RemoveDeadline(*timer_key);
    if (auto p = parent.lock(); p && parent_callback != 0) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(parent_callback);
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = false;  // false only for the background context
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  Context::CallbackId next_id = 1;
  // Link to the parent so a cancelled child stops listening to it.
  std::weak_ptr<ContextState> parent;
  Context::CallbackId parent_callback = 0;
  // Where the deadline timer holds this context (guarded by mu).
  std::optional<TimerKey> timer_key;

  void Cancel(const Error& reason) {
    std::map<Context::CallbackId, std::function<void()>> run;
    std::shared_ptr<ContextState> p;
    Context::CallbackId pid = 0;
    std::optional<TimerKey> key;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = reason;
      run.swap(callbacks);
      p = parent.lock();
      pid = parent_callback;
      key = timer_key;
    }
    cv.notify_all();
    if (key) RemoveDeadline(*key);
    if (p && pid != 0) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(pid);
    }
    for (auto& [id, fn] : run) fn();
  }

  size_t CallbackCount() {
    std::lock_guard<std::mutex> lock(mu);
    return callbacks.size();
  }

  // Ends the context when its deadline has passed; true when done.
  bool CheckDeadline() {
    bool expired = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return true;
      expired = deadline && Context::Clock::now() >= *deadline;
    }
    if (expired) Cancel(Error::DeadlineExceeded());
    return expired;
  }
};

namespace {

// One thread ends contexts whose deadlines pass, so callbacks run without a waiter.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until the process ends
    return *timer;
  }
  TimerKey Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> lock(mu_);
    TimerKey key{at, next_++};
    entries_.emplace(key, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return key;
  }
  void Remove(const TimerKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(key);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Context::Clock::time_point at = first->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto s = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (s) s->CheckDeadline();
      s.reset();  // a last reference may destroy the context, which takes the lock
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_;
  std::uint64_t next_ = 1;
  bool started_ = false;
};

std::shared_ptr<ContextState> BackgroundState() {
  static auto* s = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return *s;
}

}  // namespace

void RemoveDeadline(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

size_t PendingDeadlines() { return DeadlineTimer::Get().Size(); }

size_t RegisteredCallbacks(const Context& ctx) { return ctx.s_->CallbackCount(); }

}  // namespace detail

using detail::ContextState;

Context::Context() : s_(detail::BackgroundState()) {}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto child = std::make_shared<ContextState>();
  child->cancellable = true;
  auto pd = parent.Deadline();
  if (pd && *pd < at) at = *pd;
  child->deadline = at;
  child->parent = parent.s_;
  std::weak_ptr<ContextState> weak = child;
  if (parent.s_->cancellable) {
    auto id = parent.OnDone([weak, ps = std::weak_ptr<ContextState>(parent.s_)] {
      auto c = weak.lock();
      auto p = ps.lock();
      if (!c) return;
      Error reason = Error::Canceled();
      if (p) {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->err) reason = *p->err;
      }
      c->Cancel(reason);
    });
    std::lock_guard<std::mutex> lock(child->mu);
    child->parent_callback = id;
  }
  auto key = detail::DeadlineTimer::Get().Add(at, weak);
  {
    std::lock_guard<std::mutex> lock(child->mu);
    child->timer_key = key;
  }
  child->CheckDeadline();
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Canceled());
          }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->cancellable = true;
  child->deadline = parent.Deadline();
  child->parent = parent.s_;
  std::weak_ptr<ContextState> weak = child;
  if (parent.s_->cancellable) {
    auto id = parent.OnDone([weak, ps = std::weak_ptr<ContextState>(parent.s_)] {
      auto c = weak.lock();
      auto p = ps.lock();
      if (!c) return;
      Error reason = Error::Canceled();
      if (p) {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->err) reason = *p->err;
      }
      c->Cancel(reason);
    });
    std::lock_guard<std::mutex> lock(child->mu);
    child->parent_callback = id;
  }
  if (child->deadline) {
    auto key = detail::DeadlineTimer::Get().Add(*child->deadline, weak);
    std::lock_guard<std::mutex> lock(child->mu);
    child->timer_key = key;
  }
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Canceled());
          }};
}

bool Context::Done() const {
  if (!s_->cancellable) return false;
  return s_->CheckDeadline();
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_->cancellable) {
    std::this_thread::sleep_until(t);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    s_->cv.wait_until(lock, until, [&] { return s_->done; });
    if (s_->done) return true;
  }
  return s_->CheckDeadline();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!s_->cancellable) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  if (!s_->cancellable) return 0;
  s_->CheckDeadline();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->done) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

Status Sleep(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return *ctx.Err();
  return Ok();
}

}  // namespace zelkaro::base
