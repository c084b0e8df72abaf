// systemd as the Linux service manager: services are units "<name>.service" controlled with
// systemctl, which is started directly (no shell) with "--" before every unit name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/service.h"

namespace zelkaro::platform::systemd {

// Whether systemd is the running init system (/run/systemd/system exists).
bool Running();

// "<name>.service".
std::string UnitName(std::string_view service_name);
// Whether a service name can name a unit: 1 to 247 characters out of letters, digits and
// ":_.-\@" (systemd refuses anything else, spaces included).
bool ValidUnitPrefix(std::string_view service_name);

// Parses the "Key=Value" lines of `systemctl show`.
std::map<std::string, std::string> ParseShow(std::string_view text);
// The status from the properties ActiveState, MainPID and ExecMainStatus:
// inactive, failed -> stopped; activating -> start pending; deactivating -> stop pending;
// active, reloading, refreshing -> running; anything else -> 0 (unknown).
ServiceStatus StatusFromShow(const std::map<std::string, std::string>& props);
// The configuration from ExecStart (the first command line, "argv[]=..." of systemd's form) and
// Description.
ServiceConfig ConfigFromShow(const std::map<std::string, std::string>& props);

// Runs systemctl with the arguments and returns its standard output. A non-zero exit gives the
// error "systemctl <first argument>: exit status N: <standard error>".
base::Result<std::string> Systemctl(const std::vector<std::string>& args);

}  // namespace zelkaro::platform::systemd
