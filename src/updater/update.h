// Signed self-update of the agent: verification of the signed bundle, staging of its allowed
// files beside the executable, the detached update process that replaces the installed files
// (the executable atomically with a backup) and brings the programs back, and the watchdog's
// apply with an automatic rollback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timeutil.h"
#include "updater/services.h"

namespace zelkaro::updater {

// Largest bundle entry that is staged; a larger one refuses the bundle.
inline constexpr int64_t kMaxBundleEntry = 134217728;  // 128 MiB

inline constexpr const char* kUpdateKeyFile = "update-public-key.pem";
inline constexpr const char* kNextUpdateKeyFile = "update-public-key.next.pem";
inline constexpr const char* kWatchdogKeyFile = "watchdog-update-public-key.pem";
inline constexpr const char* kBootstrapWatchdogKeyFile = "watchdog-update-public-key.bootstrap.pem";

// The agent's executable name and the files an agent bundle may hold, chosen by the base name of
// the running agent executable: "zelkaro-agent" (no extension) selects the list without ".exe".
std::string agentBinaryName(std::string_view exe_base);
std::vector<std::string> agentAllowedFiles(std::string_view exe_base);
// A bundle entry's name with "\" read as "/" (a name with "/" in it is in a folder).
std::string bundleEntryName(std::string name);

// The payload bytes after the digest (compared without regard to case) and the Ed25519 signature
// over the 32 raw digest bytes were checked with the key file's public key: "update bundle hash
// mismatch", "invalid update public key", "update bundle signature invalid", or a decoding or
// file error as it is.
base::Result<std::string> verifySignedPayload(const std::string& key_file,
                                              std::string_view payload_base64,
                                              std::string_view digest,
                                              std::string_view signature_base64);

// A new private directory "<exe base><suffix><random>" beside the executable, after removing
// earlier ones with that prefix last modified more than 24 hours before now (links are removed
// as links, never followed).
base::Result<std::string> uniqueStageDir(const std::string& exe_path, const std::string& suffix,
                                         base::Time now = base::Time::Now());

// Verifies and stages an agent bundle; returns the staged agent executable's path.
base::Result<std::string> Stage(const std::string& exe_path, const std::string& key_file,
                                std::string_view payload_base64, std::string_view digest,
                                std::string_view signature_base64);

// Starts the staged executable detached: "-apply-update <target> -parent-pid <this pid>".
base::Status Launch(const std::string& staged_exe, const std::string& target_exe);

// What the update process works with; tests shorten the waits and replace the services.
struct ApplyOptions {
  ServiceControl* services = nullptr;                     // the system's when null
  std::function<std::string(const std::string&)> getenv;  // the process's when unset
  std::chrono::milliseconds stop_timeout{30000};
  std::chrono::milliseconds parent_timeout{30000};
  std::chrono::milliseconds start_timeout{30000};
  // Where the staged files are: the running executable's directory when empty.
  std::string stage_dir;
};

// The update process: stops the services (service mode), waits for the parent to end, replaces
// the installed files from the directory of the running executable, then migrates the watchdog
// service and starts both services again (service mode) or starts the new agent (console mode).
base::Status Apply(const std::string& target_exe, int64_t parent_pid,
                   const ApplyOptions& options = {});

// "<target>.previous-YYYYMMDDTHHMMSS.nnnnnnnnnZ".
std::string backupName(const std::string& target, base::Time now);

// The installed file's name for a bundle name (the next update key and the bootstrap watchdog
// key become the installed key names).
std::string installedName(std::string_view bundle_name);
// 0755 for the agent executable's name, 0600 for every other.
int installedMode(std::string_view installed_name, std::string_view agent_binary_name);

// Writes bytes to a new flushed file "<destination>.new-<random>" and returns its path; the file
// is removed again when writing fails.
base::Result<std::string> writeReplacement(const std::string& destination, std::string_view bytes,
                                           int mode);

// Replaces target with replacement keeping backup, repeated while the file is busy: "atomic
// executable replacement failed: <cause>".
base::Status replaceFileAtomic(const std::string& target, const std::string& replacement,
                               const std::string& backup);

// The installed files of a staged bundle, without services or a parent; then the recovery
// permissions script.
base::Status ApplyStaged(const std::string& staged_exe, const std::string& target_exe);

// One installed file as it was before an apply.
struct FileSnapshot {
  std::string path;
  std::string data;
  bool exists = false;
  int mode = 0;
};
using RollbackAction = std::function<base::Status()>;

// Snapshots every file the staged bundle replaces, applies it, and returns the action that puts
// the snapshots back. A failed apply is rolled back at once: its error, or "Agent update failed
// and automatic rollback also failed: <apply error>; <rollback error>".
base::Result<RollbackAction> ApplyStagedWithRollback(const std::string& staged_exe,
                                                     const std::string& target_exe);

// A file's bytes and permission bits.
base::Result<FileSnapshot> readOriginal(const std::string& path);

}  // namespace zelkaro::updater
