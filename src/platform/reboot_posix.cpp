#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace zelkaro::platform
