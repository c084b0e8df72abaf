// systemd as the Linux service manager: services are units "<name>.service" controlled with
// systemctl, which is started directly (no shell) with "--" before every unit name.
#pragma once

#include <functional>
#include <map>
#include <memory>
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

// The command line of an ExecStart= setting: every word in double quotes, a backslash and a
// double quote escaped with a backslash, '%' written "%%" and '$' written "$$", so that systemd
// reads back exactly the words (no specifier or variable is expanded). The program must be an
// absolute path; a control character (a line end included) in any word is refused (kInvalidInput).
base::Result<std::string> ExecStartLine(const std::string& program,
                                        const std::vector<std::string>& args);
// The unit file of a service that restarts its program whenever it ends (the description is not
// written: Description= holds the display name, as systemctl shows it):
//   [Unit] Description, [Service] Type=simple, ExecStart, Restart=always, RestartSec=5,
//   KillMode=control-group, [Install] WantedBy=multi-user.target.
// kInvalidInput for a field that could not be written as one setting.
base::Result<std::string> UnitFile(const ServiceDefinition& definition);
// The drop-in file that changes a unit's Description and ExecStart (the empty ExecStart= drops
// the unit's own command line first) and keeps everything else.
base::Result<std::string> DropInFile(const ServiceDefinition& definition);
// The name of that drop-in file in "<unit>.d/".
inline constexpr const char* kDropInName = "zelkaro.conf";

// Runs systemctl with its arguments and returns the standard output (Systemctl, or a recorder in
// tests).
using SystemctlRunner = std::function<base::Result<std::string>(const std::vector<std::string>&)>;
// A service manager on the units of unit_dir ("/etc/systemd/system" for the real one), driven
// through run, that sees services only while running() says systemd runs.
std::unique_ptr<ServiceManager> NewSystemdManager(std::string unit_dir, SystemctlRunner run,
                                                  std::function<bool()> running);

}  // namespace zelkaro::platform::systemd
