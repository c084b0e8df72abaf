// Context: cancellation, deadline and the reason, passed explicitly to blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace zelkaro::base {

class Context;
namespace detail {
struct ContextState;
// What the process holds for contexts (tests use these to show that nothing is left behind).
size_t PendingDeadlines();
size_t RegisteredCallbacks(const Context& ctx);
}  // namespace detail

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // The background context: never done.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when cancel is called or when the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  bool Done() const;
  // Why the context ended: kCanceled "context canceled" or kDeadlineExceeded
  // "context deadline exceeded"; nullopt while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Run fn once when the context ends (at once, in this thread, when it already has).
  // Returns an id for RemoveCallback, or 0 when fn already ran or can never run.
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

 private:
  friend size_t detail::RegisteredCallbacks(const Context& ctx);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Sleep for d unless ctx ends first; returns ctx's error in that case.
Status Sleep(const Context& ctx, Context::Clock::duration d);

}  // namespace zelkaro::base
