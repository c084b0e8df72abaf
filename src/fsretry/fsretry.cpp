#include "fsretry/fsretry.h"

#include <thread>

namespace zelkaro::fsretry {

using base::Error;
using base::ErrorKind;

namespace {
constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kStopDoublingAt{2000};
}  // namespace

void RealSleeper(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

bool IsRetryable(const Error& err) {
  return err.Is(ErrorKind::kPermission) || err.Is(ErrorKind::kBusy);
}

base::Status Do(const std::string& operation, const std::function<base::Status()>& action,
                const Sleeper& sleeper) {
  std::chrono::milliseconds wait = kFirstWait;
  for (int call = 1;; ++call) {
    base::Status st = action();
    if (st.ok()) return st;
    if (!IsRetryable(st.error()) || call == kMaxCalls) {
      return Error::WithCause(operation + " failed after retry: " + st.error().Text(), st.error());
    }
    sleeper(wait);
    if (wait < kStopDoublingAt) wait *= 2;
  }
}

}  // namespace zelkaro::fsretry
