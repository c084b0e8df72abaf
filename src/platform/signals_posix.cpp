#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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

base::Result<base::Context> StopContext(std::chrono::milliseconds grace,
                                        std::function<void()> on_request) {
  ZK_RETURN_IF_ERROR(BlockStopSignals());
  auto [stop, request] = base::Context::WithCancel(base::Context::Background());
  std::thread([grace, on_request = std::move(on_request), request = request] {
    WaitForStopSignal();
    if (on_request) on_request();
    request();
    std::this_thread::sleep_for(grace);
    _exit(0);
  }).detach();
  return stop;
}

base::Status RequestStop(int pid) {
  if (::kill(pid, SIGTERM) != 0) return base::Error::FromErrno(errno, "kill", std::to_string(pid));
  return base::Ok();
}

}  // namespace zelkaro::platform
