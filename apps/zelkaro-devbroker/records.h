// Internal to the development broker: the records it keeps under <dir>/state, one JSON file
// per request and agent, and append-only JSON-lines logs of results, jobs and certificates.
#pragma once

#include <string>

#include "base/json.h"
#include "base/timeutil.h"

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

// What the broker knows of a connected agent (state/agents/<sha256 of the id>.json).
struct AgentRecord {
  std::string AgentID;
  base::Time LastSeen, LastHelloAt;
  std::string RemoteAddress;
  base::json::RawJson LastHello;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("last_seen", LastSeen);
    v("last_hello_at", LastHelloAt);
    v("remote_address", RemoteAddress);
    v("last_hello", LastHello);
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

// One issued agent certificate (a line of state/issued.jsonl).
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

}  // namespace zelkaro::devbroker::detail
