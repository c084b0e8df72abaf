// Records of the broker's official release channel (HTTPS under "/v1/releases/"), shared by the
// watchdog that calls it and the development broker that serves it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zelkaro::wire {

// Channels of official releases.
inline constexpr const char* kChannelAgent = "agent";
inline constexpr const char* kChannelWatchdog = "agent-watchdog";

// Paths of the release channel; the two update paths take "<platform>-<architecture>" after them.
inline constexpr const char* kPathAgentUpdate = "/v1/releases/agent-update/";
inline constexpr const char* kPathWatchdogUpdate = "/v1/releases/agent-watchdog-update/";
inline constexpr const char* kPathRecoveryBootstrap = "/v1/releases/recovery-bootstrap";
inline constexpr const char* kPathRecoverySession = "/v1/releases/recovery-session";
inline constexpr const char* kPathHealthProof = "/v1/releases/health-proof";
inline constexpr const char* kPathReleaseResults = "/v1/releases/results";
// Companion files are offered below this path, followed by "<platform>-<architecture>/<file>".
inline constexpr const char* kPathPellory = "/v1/releases/pellory/";

// An official agent or watchdog release (every key is always written).
struct OfficialUpdateMetadata {
  std::string ReleaseID;
  std::string Channel;
  std::string Version;
  std::string SourceCommit;
  std::string Platform;
  std::string Architecture;
  std::string Filename;
  int64_t Size = 0;
  std::string SHA256;
  std::string SignatureBase64;
  std::string MinimumVersion;
  std::string DownloadURL;

  template <class V>
  void Fields(V& v) {
    v("release_id", ReleaseID);
    v("channel", Channel);
    v("version", Version);
    v("source_commit", SourceCommit);
    v("platform", Platform);
    v("architecture", Architecture);
    v("filename", Filename);
    v("size", Size);
    v("sha256", SHA256);
    v("signature_base64", SignatureBase64);
    v("minimum_version", MinimumVersion);
    v("download_url", DownloadURL);
  }
};

// The companion release a recovery bootstrap offers.
struct PelloryOffer {
  std::string ReleaseID;
  std::string SourceCommit;
  std::string Version;
  std::string Platform;
  std::string Architecture;
  std::string Filename;
  std::string SHA256;
  int64_t Size = 0;
  std::string DownloadURL;
  std::string SignatureURL;

  template <class V>
  void Fields(V& v) {
    v("release_id", ReleaseID);
    v("source_commit", SourceCommit);
    v("version", Version);
    v("platform", Platform);
    v("architecture", Architecture);
    v("filename", Filename);
    v("sha256", SHA256);
    v("size", Size);
    v("download_url", DownloadURL);
    v("signature_url", SignatureURL);
  }
};

// The broker's answer to a recovery bootstrap request. The token is a secret: it is handed to the
// companion and never stored or logged.
struct RecoveryBootstrap {
  std::string BootstrapToken;
  std::string ExpiresAt;  // RFC 3339
  PelloryOffer Pellory;

  template <class V>
  void Fields(V& v) {
    v("bootstrap_token", BootstrapToken);
    v("expires_at", ExpiresAt);
    v("pellory", Pellory);
  }
};

// The broker's health proof of an updated agent.
struct HealthProof {
  std::string ExpectedAgentVersion;
  std::string ObservedAgentVersion;
  bool AgentOnline = false;
  bool ReadOnlySucceeded = false;
  bool WatchdogHealthy = false;

  template <class V>
  void Fields(V& v) {
    v("expected_agent_version", ExpectedAgentVersion);
    v("observed_agent_version", ObservedAgentVersion);
    v("agent_online", AgentOnline);
    v("read_only_succeeded", ReadOnlySucceeded);
    v("watchdog_healthy", WatchdogHealthy);
  }
};

// The answer to a recovery-session request: an empty id while the companion is not online.
struct RecoverySessionReply {
  std::string PelloryID;

  template <class V>
  void Fields(V& v) {
    v("pellory_id", PelloryID);
  }
};

}  // namespace zelkaro::wire
