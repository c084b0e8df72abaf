// Official releases: the watchdog keeps the installed agent, and then itself, on the broker's
// official release. A signed remote-access companion stands by in a workspace of its own while a
// program is replaced, the broker's health proof decides whether an update is done, a failed
// proof rolls the agent back, and every step that must survive a restart is on disk first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agentconfig/agentconfig.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "recoveryworkspace/recoveryworkspace.h"
#include "releases.h"
#include "updater/services.h"
#include "wire/releases.h"

namespace zelkaro::recovery {

// "official-update.json" in a companion's workspace: the agent release being applied.
struct OfficialUpdateTransaction {
  wire::OfficialUpdateMetadata Release;
  std::string PelloryID;
  int64_t PID = 0;
  std::string ExecutableSHA256;
  recoveryworkspace::Workspace Workspace;

  template <class V>
  void Fields(V& v) {
    v("release", Release);
    v("pellory_id", PelloryID);
    v("pid", PID, base::json::kOmitEmpty);
    v("executable_sha256", ExecutableSHA256);
    v("workspace", Workspace);
  }
};

// "official-agent-result.json": a completed agent transaction being wound up.
struct PendingOfficialAgentResult {
  OfficialUpdateTransaction Transaction;
  bool SessionRevoked = false;
  bool CleanupAuthorized = false;
  bool RecoveryCompleted = false;

  template <class V>
  void Fields(V& v) {
    v("transaction", Transaction);
    v("session_revoked", SessionRevoked, base::json::kOmitEmpty);
    v("cleanup_authorized", CleanupAuthorized, base::json::kOmitEmpty);
    v("recovery_completed", RecoveryCompleted, base::json::kOmitEmpty);
  }
};

// "official-agent-release.json" / "official-watchdog-release.json": the installed release.
struct InstalledAgentRelease {
  std::string ReleaseID;
  std::string SourceCommit;
  std::string Version;
  std::string ArchiveSHA256;
  std::string ExecutableSHA256;

  template <class V>
  void Fields(V& v) {
    v("release_id", ReleaseID);
    v("source_commit", SourceCommit);
    v("version", Version);
    v("archive_sha256", ArchiveSHA256);
    v("executable_sha256", ExecutableSHA256);
  }
};

// "official-watchdog-result.json": the watchdog executable the official release must produce.
struct PendingOfficialWatchdogResult {
  wire::OfficialUpdateMetadata Release;
  std::string ExecutableSHA256;
  bool RecoveryCompleted = false;

  template <class V>
  void Fields(V& v) {
    v("release", Release);
    v("executable_sha256", ExecutableSHA256);
    v("recovery_completed", RecoveryCompleted, base::json::kOmitEmpty);
  }
};

// "official-watchdog-recovery.json": the companion standing by while the watchdog is replaced.
struct OfficialWatchdogRecovery {
  wire::OfficialUpdateMetadata Release;
  wire::OfficialUpdateMetadata AgentRelease;
  std::string ExecutableSHA256;
  std::string PelloryID;
  int64_t PID = 0;
  recoveryworkspace::Workspace Workspace;
  bool SessionRevoked = false;
  bool CleanupAuthorized = false;
  bool CleanupCompleted = false;

  template <class V>
  void Fields(V& v) {
    v("release", Release);
    v("agent_release", AgentRelease);
    v("executable_sha256", ExecutableSHA256);
    v("pellory_id", PelloryID);
    v("pid", PID);
    v("workspace", Workspace);
    v("session_revoked", SessionRevoked, base::json::kOmitEmpty);
    v("cleanup_authorized", CleanupAuthorized, base::json::kOmitEmpty);
    v("cleanup_completed", CleanupCompleted, base::json::kOmitEmpty);
  }
};

inline constexpr const char* kOfficialUpdateFile = "official-update.json";
inline constexpr const char* kOfficialAgentResultFile = "official-agent-result.json";
inline constexpr const char* kOfficialAgentReleaseFile = "official-agent-release.json";
inline constexpr const char* kOfficialWatchdogResultFile = "official-watchdog-result.json";
inline constexpr const char* kOfficialWatchdogRecoveryFile = "official-watchdog-recovery.json";
inline constexpr const char* kOfficialWatchdogReleaseFile = "official-watchdog-release.json";
inline constexpr const char* kCompanionKeyFile = "pellory-update-public-key.pem";

// Everything a pass works with. Tests shorten the waits and replace the service manager.
struct OfficialEnv {
  ReleaseClient client;
  std::string broker_url;  // the session's wss URL
  const agentconfig::Config* config = nullptr;
  std::string root;                                       // the installation root
  std::string state;                                      // the state directory
  updater::ServiceControl* services = nullptr;            // the system's when null
  std::function<std::string(const std::string&)> getenv;  // the process's when unset
  std::string companion_key;             // the built-in companion release key when empty
  std::string running_watchdog_version;  // the running watchdog's version (kVersion when empty)

  std::chrono::milliseconds companion_wait{90000}, companion_poll{1000};
  std::chrono::milliseconds proof_wait{120000}, proof_poll{2000};
  std::chrono::milliseconds version_timeout{30000};

  // Sets up the standalone recovery for a watchdog update; startOfficialWatchdogRecovery unless
  // replaced.
  std::function<base::Result<OfficialWatchdogRecovery>(
      const base::Context&, const OfficialEnv&, const std::string& base,
      const wire::OfficialUpdateMetadata& agent_release,
      const wire::OfficialUpdateMetadata& watchdog_release, const std::string& executable_sha256)>
      establishOfficialWatchdogRecovery;
};

// A one-slot wake-up: a signal while one is queued is dropped.
class UpdateTrigger {
 public:
  void Signal();
  // Waits for a signal (true), the pause (false) or the end of ctx (false).
  bool Wait(const base::Context& ctx, std::chrono::milliseconds pause);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
};

// 240 s plus a whole number of seconds from 0 to 239.
std::chrono::milliseconds officialUpdateDelay();

// Runs a pass at once and then after each signal or pause until ctx ends.
void officialUpdateLoop(const base::Context& ctx, const OfficialEnv& env, UpdateTrigger& trigger,
                        const std::function<std::chrono::milliseconds()>& delay = {});
// One pass: completion of a pending result, resumption of a retained transaction, or the check.
void officialUpdatePass(const base::Context& ctx, const OfficialEnv& env);

base::Status checkOfficialAgentUpdate(const base::Context& ctx, const OfficialEnv& env);
base::Status applyOfficialAgentUpdate(const base::Context& ctx, const OfficialEnv& env,
                                      const std::string& base,
                                      const wire::OfficialUpdateMetadata& release);
// Whether a retained transaction was found, and the outcome of resuming it.
std::pair<bool, base::Status> resumeOfficialUpdate(const base::Context& ctx,
                                                   const OfficialEnv& env);
// A retained transaction that stopped before the staged digest was recorded (the agent was not
// touched): its companion session is revoked, the companion ended, the workspace removed and the
// release reported as failed, so that later updates are not blocked for ever.
base::Status abandonOfficialUpdateTransaction(const base::Context& ctx, const OfficialEnv& env,
                                              const std::string& base,
                                              const OfficialUpdateTransaction& transaction);
std::pair<bool, base::Status> completePendingOfficialAgentResult(const base::Context& ctx,
                                                                 const OfficialEnv& env,
                                                                 const std::string& base);

base::Status writePendingOfficialAgentResult(const std::string& state,
                                             const PendingOfficialAgentResult& pending);
base::Status writeOfficialUpdateTransaction(const std::string& path,
                                            const OfficialUpdateTransaction& transaction);
base::Status writeInstalledComponentRelease(const std::string& state, const std::string& filename,
                                            const std::string& executable,
                                            const wire::OfficialUpdateMetadata& release,
                                            const std::string& expected_executable_sha256);
bool installedComponentMatchesOfficial(const std::string& record_path,
                                       const std::string& executable,
                                       const wire::OfficialUpdateMetadata& release);
bool installedAgentMatchesOfficial(const std::string& state, const std::string& executable,
                                   const wire::OfficialUpdateMetadata& release);
bool installedAgentWatchdogMatchesOfficial(const std::string& state, const std::string& executable,
                                           const wire::OfficialUpdateMetadata& release);

base::Result<recoveryworkspace::CleanupProof> waitForOfficialAgentProofWithWatchdogForce(
    const base::Context& ctx, const OfficialEnv& env, const std::string& base,
    const wire::OfficialUpdateMetadata& release, bool force_watchdog);

base::Error officialAgentRollbackError(const base::Error& cause, const base::Status& stop,
                                       const base::Status& rollback, const base::Status& start);

// The watchdog's own release, once the agent is current.
base::Status reconcileOfficialAgentWatchdog(const base::Context& ctx, const OfficialEnv& env,
                                            const std::string& base,
                                            const wire::OfficialUpdateMetadata& agent_release);
base::Result<std::string> stageOfficialWatchdogExecutableHash(
    const base::Context& ctx, const OfficialEnv& env, const std::string& base,
    const wire::OfficialUpdateMetadata& release);
base::Result<PendingOfficialWatchdogResult> loadPendingOfficialWatchdogResult(
    const std::string& state);
base::Status writePendingOfficialWatchdogResult(const std::string& state,
                                                const wire::OfficialUpdateMetadata& release,
                                                const std::string& executable_sha256);
base::Status writePendingOfficialWatchdogState(const std::string& state,
                                               const PendingOfficialWatchdogResult& pending);
base::Status completePendingOfficialWatchdogResult(const base::Context& ctx, const OfficialEnv& env,
                                                   const std::string& base,
                                                   const wire::OfficialUpdateMetadata& official);
base::Result<OfficialWatchdogRecovery> startOfficialWatchdogRecovery(
    const base::Context& ctx, const OfficialEnv& env, const std::string& base,
    const wire::OfficialUpdateMetadata& agent_release,
    const wire::OfficialUpdateMetadata& watchdog_release, const std::string& executable_sha256);
base::Status completeOfficialWatchdogRecovery(const base::Context& ctx, const OfficialEnv& env,
                                              const std::string& base,
                                              const wire::OfficialUpdateMetadata& release,
                                              const std::string& executable_sha256);
base::Status writeOfficialWatchdogRecovery(const std::string& state,
                                           const OfficialWatchdogRecovery& recovery);
base::Result<OfficialWatchdogRecovery> loadOfficialWatchdogRecovery(const std::string& state);
bool sameOfficialWatchdogResult(const wire::OfficialUpdateMetadata& left,
                                const wire::OfficialUpdateMetadata& right);

}  // namespace zelkaro::recovery
