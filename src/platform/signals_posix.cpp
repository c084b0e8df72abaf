#include <pthread.h>
#include <signal.h>

#include "platform/signals.h"

namespace zelkaro::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

base::Status BlockStopSignals() {
  sigset_t set = StopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error::FromErrno(rc, "block stop signals");
  }
  return base::Ok();
}

void WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace zelkaro::platform
