// Records that cross the broker connection, the message catalogue and envelope checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace zelkaro::wire {

using base::json::kOmitEmpty;
using base::json::RawJson;

inline constexpr const char* kProtocolName = "zelkaro";
inline constexpr int kProtocolVersion = 1;
inline constexpr int kBootstrapVersion = 1;
inline const std::vector<int>& SupportedMessageVersions();

// Message types.
inline constexpr const char* kTypeHello = "bootstrap.hello";
inline constexpr const char* kTypeAccept = "bootstrap.accept";
inline constexpr const char* kTypeJobExecute = "job.execute";
inline constexpr const char* kTypeJobCancel = "job.cancel";
inline constexpr const char* kTypeJobResult = "job.result";
inline constexpr const char* kTypeTunnelOpen = "tunnel.open";
inline constexpr const char* kTypeScheduleSnapshot = "schedule.snapshot";
inline constexpr const char* kTypeRecoveryExecute = "recovery.execute";
inline constexpr const char* kTypeRecoveryResult = "recovery.result";
inline constexpr const char* kTypeReleaseOfficial = "release.official";

// Job states.
inline constexpr const char* kStateSucceeded = "succeeded";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateDenied = "denied";
inline constexpr const char* kStateDeferred = "deferred";
inline constexpr const char* kStateTimedOut = "timed_out";
inline constexpr const char* kStateCanceled = "canceled";
inline constexpr const char* kStateReserved = "reserved";

struct AgentInfo {
  std::string ID;
  std::string MachineName;
  std::string Version;
  std::string Build;
  std::string OS;
  std::string OSVersion;
  std::string Architecture;
  std::string InstallMode;
  int64_t ReleaseSequence = 0;
  std::string CredentialPublicKey;
  std::string CustomerName;
  std::vector<std::string> Tags;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("machine_name", MachineName);
    v("version", Version);
    v("build", Build);
    v("os", OS);
    v("os_version", OSVersion);
    v("architecture", Architecture);
    v("install_mode", InstallMode);
    v("release_sequence", ReleaseSequence);
    v("credential_public_key", CredentialPublicKey, kOmitEmpty);
    v("customer_name", CustomerName, kOmitEmpty);
    v("tags", Tags, kOmitEmpty);
  }
};

struct Hello {
  std::string Type;
  std::string MessageID;
  int64_t BootstrapVersion = 0;
  AgentInfo Agent;
  std::vector<int64_t> SupportedMessageVersions;
  std::vector<std::string> Capabilities;
  std::string ConnectionNonce;

  template <class V>
  void Fields(V& v) {
    v("type", Type);
    v("message_id", MessageID);
    v("bootstrap_version", BootstrapVersion);
    v("agent", Agent);
    v("supported_message_versions", SupportedMessageVersions);
    v("capabilities", Capabilities);
    v("connection_nonce", ConnectionNonce);
  }

  // Checks what a broker needs to accept the hello: type, identifiers, versions and agent id.
  base::Status Validate() const;
};

struct Accept {
  std::string Type;
  std::string MessageID;
  std::string CorrelationID;
  int64_t SelectedMessageVersion = 0;
  std::string OperatingMode;
  base::Time ServerTime;
  int64_t HeartbeatSeconds = 0;
  int64_t PolicyRevision = 0;

  template <class V>
  void Fields(V& v) {
    v("type", Type);
    v("message_id", MessageID);
    v("correlation_id", CorrelationID);
    v("selected_message_version", SelectedMessageVersion);
    v("operating_mode", OperatingMode);
    v("server_time", ServerTime);
    v("heartbeat_seconds", HeartbeatSeconds);
    v("policy_revision", PolicyRevision);
  }

  // The record with its field names, as "broker rejected normal operation: %+v" prints it.
  std::string DebugString() const;
};

struct Envelope {
  std::string Protocol;
  int64_t Version = 0;
  std::string Type;
  std::string MessageID;
  std::string CorrelationID;
  base::Time Timestamp;
  std::vector<std::string> Flags;
  RawJson Payload;

  template <class V>
  void Fields(V& v) {
    v("protocol", Protocol);
    v("version", Version);
    v("type", Type);
    v("message_id", MessageID);
    v("correlation_id", CorrelationID);
    v("timestamp", Timestamp);
    v("flags", Flags);
    v("payload", Payload);
  }

  // Protocol and version, type length 3..80, identifier lengths 16..64, timestamp and payload.
  base::Status Validate() const;
  // The same checks for an envelope read by ReadEnvelope, whose payload was present or not.
  base::Status ValidateRead(bool payload_present) const;
};

// Reads an envelope from one parse of text. The payload is not written back out as text: it is
// left parsed in *payload (null when absent) for its record to be read from, and env.Payload
// stays empty. *payload_present tells whether the member was there.
base::Status ReadEnvelope(std::string_view text, Envelope& env, base::json::Json* payload,
                          bool* payload_present);

// The envelope's text in one pass: env.Payload (one JSON value, as Marshal writes it) is copied
// into the text as it is, not parsed and written again.
std::string MarshalEnvelope(Envelope env);

struct JobRequest {
  std::string JobID;
  std::string AuthorizationID;
  std::string Profile;
  std::string Script;
  base::Time NotBefore;
  base::Time ExpiresAt;
  int64_t TimeoutSeconds = 0;
  int64_t OutputLimitBytes = 0;
  std::string SourcePath;
  std::string DestinationPath;
  std::string DataBase64;
  std::string TransferID;
  int64_t TransferSize = 0;
  std::string TransferLocalPath;  // set by the agent; never on the wire
  std::string SHA256;
  bool Archive = false;
  bool Overwrite = false;
  std::string UpdateVersion;
  std::string SignatureBase64;
  std::string PackageName;
  std::string PackageVersion;
  std::string PackageCommand;
  std::string ArgumentsJSON;
  std::string CredentialID;
  std::string CredentialName;
  std::string CredentialUsername;
  std::string CredentialPackage;
  std::string CredentialCommand;
  std::string CredentialEnvelope;
  std::string ConfirmationToken;
  bool ConfirmationGranted = false;

  template <class V>
  void Fields(V& v) {
    v("job_id", JobID);
    v("authorization_id", AuthorizationID);
    v("profile", Profile);
    v("script", Script);
    v("not_before", NotBefore);
    v("expires_at", ExpiresAt);
    v("timeout_seconds", TimeoutSeconds);
    v("output_limit_bytes", OutputLimitBytes);
    v("source_path", SourcePath, kOmitEmpty);
    v("destination_path", DestinationPath, kOmitEmpty);
    v("data_base64", DataBase64, kOmitEmpty);
    v("transfer_id", TransferID, kOmitEmpty);
    v("transfer_size", TransferSize, kOmitEmpty);
    v("sha256", SHA256, kOmitEmpty);
    v("archive", Archive, kOmitEmpty);
    v("overwrite", Overwrite, kOmitEmpty);
    v("update_version", UpdateVersion, kOmitEmpty);
    v("signature_base64", SignatureBase64, kOmitEmpty);
    v("package_name", PackageName, kOmitEmpty);
    v("package_version", PackageVersion, kOmitEmpty);
    v("package_command", PackageCommand, kOmitEmpty);
    v("arguments_json", ArgumentsJSON, kOmitEmpty);
    v("credential_id", CredentialID, kOmitEmpty);
    v("credential_name", CredentialName, kOmitEmpty);
    v("credential_username", CredentialUsername, kOmitEmpty);
    v("credential_package", CredentialPackage, kOmitEmpty);
    v("credential_command", CredentialCommand, kOmitEmpty);
    v("credential_envelope", CredentialEnvelope, kOmitEmpty);
    v("confirmation_token", ConfirmationToken, kOmitEmpty);
    v("confirmation_granted", ConfirmationGranted, kOmitEmpty);
  }
};

struct JobResult {
  std::string JobID;
  std::string State;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::string ErrorCode;
  std::string ErrorMessage;
  bool Truncated = false;
  std::string DataBase64;
  std::string TransferID;
  int64_t TransferSize = 0;
  std::string SHA256;
  RawJson Result;

  template <class V>
  void Fields(V& v) {
    v("job_id", JobID);
    v("state", State);
    v("exit_code", ExitCode);
    v("stdout", Stdout);
    v("stderr", Stderr);
    v("error_code", ErrorCode, kOmitEmpty);
    v("error_message", ErrorMessage, kOmitEmpty);
    v("truncated", Truncated);
    v("data_base64", DataBase64, kOmitEmpty);
    v("transfer_id", TransferID, kOmitEmpty);
    v("transfer_size", TransferSize, kOmitEmpty);
    v("sha256", SHA256, kOmitEmpty);
    v("result", Result, kOmitEmpty);
  }
};

// A result with state, exit code -1, error code and message.
JobResult FailureResult(std::string_view state, std::string_view code, std::string_view message);

struct JobCancel {
  std::string JobID;
  template <class V>
  void Fields(V& v) {
    v("job_id", JobID);
  }
};

struct TunnelOpen {
  std::string TunnelID;
  std::string Token;
  std::string TargetHost;
  uint16_t TargetPort = 0;
  uint16_t LocalPort = 0;
  int64_t IdleSeconds = 0;
  int64_t MaxBytes = 0;
  int64_t MaxSessions = 0;
  base::Time ExpiresAt;

  template <class V>
  void Fields(V& v) {
    v("tunnel_id", TunnelID);
    v("token", Token);
    v("target_host", TargetHost, kOmitEmpty);
    v("target_port", TargetPort, kOmitEmpty);
    v("local_port", LocalPort, kOmitEmpty);
    v("idle_seconds", IdleSeconds);
    v("max_bytes", MaxBytes, kOmitEmpty);
    v("max_sessions", MaxSessions, kOmitEmpty);
    v("expires_at", ExpiresAt);
  }
};

struct ScheduleSnapshot {
  uint64_t Revision = 0;
  RawJson Schedules;
  template <class V>
  void Fields(V& v) {
    v("revision", Revision);
    v("schedules", Schedules);
  }
};

struct ScheduledResult {
  std::string OccurrenceID;
  std::string ScheduleID;
  uint64_t Revision = 0;
  std::string RequestSHA256;
  base::Time ScheduledFor;
  base::Time StartedAt;
  base::Time CompletedAt;
  std::string State;
  RawJson Result;

  template <class V>
  void Fields(V& v) {
    v("occurrence_id", OccurrenceID);
    v("schedule_id", ScheduleID);
    v("revision", Revision);
    v("request_sha256", RequestSHA256);
    v("scheduled_for", ScheduledFor);
    v("started_at", StartedAt);
    v("completed_at", CompletedAt);
    v("state", State);
    v("result", Result);
  }
};

struct ScheduleAck {
  std::string OccurrenceID;
  template <class V>
  void Fields(V& v) {
    v("occurrence_id", OccurrenceID);
  }
};

// Capability names announced by the agent for an operating-system name ("windows", "darwin",
// any other name gets the generic Unix list).
std::vector<std::string> AgentCapabilitiesForOS(std::string_view os);
// Capability names announced by the watchdog.
std::vector<std::string> WatchdogCapabilities();

// A reply envelope: protocol, version, type, a new "m_" message id, the given correlation id,
// the current UTC time, an empty flags list and the payload.
Envelope NewEnvelope(std::string_view type, std::string_view correlation_id, RawJson payload);

inline const std::vector<int>& SupportedMessageVersions() {
  static const std::vector<int> kVersions{1};
  return kVersions;
}

}  // namespace zelkaro::wire
