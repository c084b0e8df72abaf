#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/servicehost.h"
#include "platform/system.h"

namespace zelkaro::platform {

base::Status HostService(const std::string& /*name*/, std::function<void()> work,
                         std::chrono::milliseconds stop_grace) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked here, so every thread started from now on leaves them to sigwait below.
  if (int rc = pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
    return base::Error::FromErrno(rc, "block stop signals");
  }
  std::thread(std::move(work)).detach();
  NotifyServiceManager("READY=1");
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  NotifyServiceManager("STOPPING=1");
  std::this_thread::sleep_for(stop_grace);
  _exit(0);
}

}  // namespace zelkaro::platform
