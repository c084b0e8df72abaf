#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/reboot.h"
#include "platform/systemd_posix.h"

namespace zelkaro::platform {

base::Status EnableShutdownPrivilege() { return base::Ok(); }

base::Status RequestRestart(const std::string& message) {
  if (systemd::Running()) {
    auto r = systemd::Systemctl({"reboot", "--message=" + message});
    if (!r.ok()) return r.error();
    return base::Ok();
  }
  sync();
  if (reboot(RB_AUTOBOOT) != 0) return base::Error::FromErrno(errno, "reboot");
  return base::Ok();  // not reached: the machine restarts
}

base::Status RequestDelayedRestart(const std::string& message, std::chrono::seconds delay) {
  if (::geteuid() != 0) return base::Error::FromErrno(EPERM, "reboot");
  std::thread([message, delay] {
    std::this_thread::sleep_for(delay);
    (void)RequestRestart(message);
  }).detach();
  return base::Ok();
}

}  // namespace zelkaro::platform
