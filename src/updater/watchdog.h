// The watchdog's update from a separately signed bundle that holds exactly its executable: staged,
// installed with the watchdog service stopped, and rolled back when the new watchdog does not
// reach running or does not match the bundle.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/services.h"

namespace zelkaro::updater {

// The exact content of a watchdog bundle, chosen like the agent's list by the agent executable's
// base name.
std::vector<std::string> watchdogAllowedFiles(std::string_view agent_exe_base);

// Verifies the bundle with the watchdog key and stages its files; returns the staging directory.
// "watchdog update bundle violates its exact allowlist", "watchdog update bundle is truncated",
// "watchdog update bundle is incomplete", or a verification error.
base::Result<std::string> StageWatchdog(const std::string& agent_exe_path,
                                        const std::string& key_file,
                                        std::string_view payload_base64, std::string_view digest,
                                        std::string_view signature_base64);

struct WatchdogApplyOptions {
  std::chrono::milliseconds stop_timeout{30000};
  std::chrono::milliseconds running_timeout{30000};  // the new watchdog must run within it
  // The agent executable's base name, which chooses the names as for staging (the system's own
  // when empty).
  std::string agent_executable;
};

// Replaces the installed watchdog from the staging directory with the watchdog service stopped,
// starts it, and checks that it runs and matches; otherwise the previous executable is put back
// and started.
base::Status ApplyWatchdog(ServiceControl& services, const std::string& stage_dir,
                           const std::string& install_dir,
                           const WatchdogApplyOptions& options = {});

}  // namespace zelkaro::updater
