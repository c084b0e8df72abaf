#include "fsretry/fsretry.h"

#include <thread>

namespace zelkaro::fsretry {

using base::Error;
using base::ErrorKind;

namespace {
constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kStopDoublingAt{2000};

#ifdef _WIN32
// ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION.
bool IsRetryableWindowsCode(int code) { return code == 5 || code == 32 || code == 33; }
#endif
}  // namespace

void RealSleeper(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

bool IsRetryable(const Error& err) {
  if (err.Is(ErrorKind::kPermission) || err.Is(ErrorKind::kBusy)) return true;
#ifdef _WIN32
  // System codes are errno values on POSIX (where 5, 32 and 33 mean EIO, EPIPE and EDOM), so
  // the Windows codes are only looked at in the Windows build.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (IsRetryableWindowsCode(e->SysCode())) return true;
  }
#endif
  return false;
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
