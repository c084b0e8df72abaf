// Internal to the development broker: the records it keeps under <dir>/state, one JSON file
// per request, agent and schedule snapshot, and append-only JSON-lines logs of results, jobs,
// scheduled results and certificates.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "wire/wire.h"

namespace zelkaro::devbroker::detail {

// States of an authorization request.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kDenied = "denied";

// One authorization request per agent and key (state/requests/<id>.json).
struct RequestRecord {
  std::string ID, AgentID, MachineName, State, Fingerprint, AgentVersion, MSIVersion, OSVersion,
      Architecture;
  base::Time Created, Updated;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("agent_id", AgentID);
    v("machine_name", MachineName);
    v("state", State);
    v("created", Created);
    v("updated", Updated);
    v("fingerprint", Fingerprint);
    v("agent_version", AgentVersion);
    v("msi_version", MSIVersion);
    v("os_version", OSVersion);
    v("architecture", Architecture);
  }
};

// What the broker knows of an agent that connected or enrolled its watchdog's recovery identity
// (state/agents/<sha256 of the id>.json).
struct AgentRecord {
  std::string AgentID;
  base::Time LastSeen, LastHelloAt;
  std::string RemoteAddress;
  base::json::RawJson LastHello;
  // The latest recovery certificate issued to the agent's watchdog (zero time: none).
  base::Time RecoveryIssuedAt, RecoveryNotAfter;
  std::string RecoveryFingerprint;
  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("agent_id", AgentID);
    v("last_seen", LastSeen);
    v("last_hello_at", LastHelloAt);
    v("remote_address", RemoteAddress);
    v("last_hello", LastHello);
    v("recovery_issued_at", RecoveryIssuedAt, kOmitEmpty);
    v("recovery_not_after", RecoveryNotAfter, kOmitEmpty);
    v("recovery_fingerprint", RecoveryFingerprint, kOmitEmpty);
  }
};

// One received "job.result" envelope (a line of state/results/<sha256 of the id>.jsonl).
struct ResultEntry {
  std::string AgentID, CorrelationID;
  base::Time ReceivedAt;
  base::json::RawJson Envelope;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("correlation_id", CorrelationID);
    v("received_at", ReceivedAt);
    v("envelope", Envelope);
  }
};

// One delivery of a job (a line of state/jobs/<sha256 of the id>.jsonl).
struct JobEntry {
  std::string AgentID, JobID, CorrelationID;
  base::Time QueuedAt;
  base::json::RawJson Request;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("job_id", JobID);
    v("correlation_id", CorrelationID);
    v("queued_at", QueuedAt);
    v("request", Request);
  }
};

// The latest schedule snapshot for an agent (state/schedules/<sha256 of the id>.json).
struct ScheduleSnapshotRecord {
  std::string AgentID;
  uint64_t Revision = 0;
  base::Time StoredAt;
  base::json::RawJson Schedules;  // the array as sent
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("revision", Revision);
    v("stored_at", StoredAt);
    v("schedules", Schedules);
  }
};

// One upload of a scheduled result that the broker accepted (a line of
// state/scheduled-results/<sha256 of the id>.jsonl): the first of an occurrence with the
// wire::ScheduledResult as received, every repeat without it.
struct ScheduledResultEntry {
  std::string AgentID, OccurrenceID;
  base::Time ReceivedAt;
  bool Repeat = false;
  bool Differs = false;  // a repeat whose record differs from the stored one
  base::json::RawJson Result;
  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("agent_id", AgentID);
    v("occurrence_id", OccurrenceID);
    v("received_at", ReceivedAt);
    v("repeat", Repeat, kOmitEmpty);
    v("differs", Differs, kOmitEmpty);
    v("result", Result, kOmitEmpty);
  }
};

// One issued certificate, an agent's or its watchdog's (reason "recovery"), a line of
// state/issued.jsonl.
struct IssuedEntry {
  base::Time IssuedAt;
  std::string AgentID, Reason, Fingerprint;
  base::Time NotAfter;
  std::string CertificatePem;
  template <class V>
  void Fields(V& v) {
    v("issued_at", IssuedAt);
    v("agent_id", AgentID);
    v("reason", Reason);
    v("fingerprint", Fingerprint);
    v("not_after", NotAfter);
    v("certificate_pem", CertificatePem);
  }
};

// A transfer (transfers/<id>/meta.json): content offered to agents ("broker", put by the command
// line) or published by an agent in chunks ("agent").
struct TransferMeta {
  std::string ID, AgentID, SHA256, Origin;  // AgentID empty: any agent may fetch
  int64_t Size = 0;
  bool Complete = false;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("agent_id", AgentID);
    v("sha256", SHA256);
    v("size", Size);
    v("origin", Origin);
    v("complete", Complete);
  }
};

// One recovery bootstrap and the companion session it became (an element of
// releases/companions.json). The bootstrap token itself is never kept, only its SHA-256.
struct CompanionSessionRecord {
  std::string TokenSHA256, AgentID, AgentReleaseID, CompanionReleaseID, SHA256;
  base::Time IssuedAt, ExpiresAt;
  std::string PelloryID;              // set by the companion's check-in
  base::Time CheckedInAt, RevokedAt;  // zero: not yet
  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("token_sha256", TokenSHA256);
    v("agent_id", AgentID);
    v("agent_release_id", AgentReleaseID);
    v("companion_release_id", CompanionReleaseID);
    v("sha256", SHA256);
    v("issued_at", IssuedAt);
    v("expires_at", ExpiresAt);
    v("pellory_id", PelloryID, kOmitEmpty);
    v("checked_in_at", CheckedInAt, kOmitEmpty);
    v("revoked_at", RevokedAt, kOmitEmpty);
  }
};

// A watchdog update the broker sent an agent for a health proof that forces the official
// watchdog release (an element of releases/watchdog-updates.json): sent once per agent and
// release.
struct WatchdogUpdateRecord {
  std::string AgentID, ReleaseID, JobID, CorrelationID;
  base::Time SentAt;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("release_id", ReleaseID);
    v("job_id", JobID);
    v("correlation_id", CorrelationID);
    v("sent_at", SentAt);
  }
};

// A job the broker itself sends: new job and authorization ids, the profile, valid from a minute
// ago until lifetime from now.
wire::JobRequest NewBrokerJob(const std::string& profile, std::chrono::seconds lifetime);

std::string TransferDir(const std::string& broker_dir, const std::string& id);
bool ValidTransferId(std::string_view id);
base::Result<TransferMeta> LoadTransfer(const std::string& broker_dir, const std::string& id);
base::Status SaveTransfer(const std::string& broker_dir, const TransferMeta& meta);
// Copies file into a new transfer offered to agents (to agent only when not empty).
base::Result<TransferMeta> OfferTransfer(const std::string& broker_dir, const std::string& file,
                                         const std::string& agent);

}  // namespace zelkaro::devbroker::detail
