// Repeats a file-system operation that fails because another process holds the file (virus
// scanners, indexers, a process still exiting), with a short growing wait, and labels the final
// failure "<operation> failed after retry: <last error>".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace zelkaro::fsretry {

// Waits for the given time; tests pass one that records the waits instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleeper(std::chrono::milliseconds wait);

// At most this many calls of the action.
inline constexpr int kMaxCalls = 8;

// Whether a failure is worth another attempt: the error or any error it wraps is a permission
// error (kPermission: EACCES, EPERM; Windows access denied) or a busy file (kBusy: EBUSY,
// ETXTBSY; Windows sharing and lock violations).
bool IsRetryable(const base::Error& err);

// Calls action until it succeeds, fails with a non-retryable error, or has been called
// kMaxCalls times, waiting 100, 200, 400, 800, 1600, 3200 and 3200 ms between the calls (9.5 s
// in all). Every failure is returned as "<operation> failed after retry: <last error text>",
// wrapping the last error so that callers can still test its kind.
base::Status Do(const std::string& operation, const std::function<base::Status()>& action,
                const Sleeper& sleeper = RealSleeper);

}  // namespace zelkaro::fsretry
