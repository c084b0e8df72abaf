// Restart of the machine.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace zelkaro::platform {

// Windows: enables "SeShutdownPrivilege" on the process token. Linux: there is no privilege to
// enable; the restart request itself checks the caller's rights.
base::Status EnableShutdownPrivilege();

// Asks the system to restart at once, closing applications by force.
// Windows: InitiateSystemShutdownExW on the local machine with the message, a time-out of 0,
// forced application close, restart, and the reason "planned, application" (0x80040000).
// Linux: with systemd running, `systemctl reboot --message=<message>` (systemd stops the
// services and restarts; run as root, inhibitors do not hold it up); without systemd, sync(2)
// and then reboot(2) with RB_AUTOBOOT. Returns once the request was accepted.
base::Status RequestRestart(const std::string& message);

// Asks the system to restart after delay, closing applications by force, and returns at once.
// Windows: InitiateSystemShutdownExW with the delay as its time-out and the reason "planned,
// application, maintenance" (0x80040001). Linux: the caller must be the superuser; a thread of
// this process makes the RequestRestart call once the delay has passed.
base::Status RequestDelayedRestart(const std::string& message, std::chrono::seconds delay);

}  // namespace zelkaro::platform
