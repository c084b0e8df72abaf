// Internal to the development broker: Broker::Impl and what it holds per agent. Its members are
// defined by concern: broker.cpp (construction, servers, routing), state.cpp (stored state),
// issue.cpp (authorization, renewal, recovery enrollment, certificates), sessions.cpp (agent
// connections and job delivery), recovery.cpp (watchdog connections and recovery commands),
// admin.cpp (the admin API), transfers.cpp, tunnels.cpp, packages.cpp (package error reports),
// schedules.cpp (schedule snapshots and scheduled results) and releases.cpp (the official release
// channel).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "broker.h"
#include "material.h"
#include "net/server.h"
#include "records.h"
#include "wire/releases.h"
#include "wire/wire.h"

namespace zelkaro::devbroker::detail {

// One accepted agent connection.
struct Session {
  std::string agent_id;
  std::unique_ptr<net::WsConnection> conn;
  base::Time connected_at = base::Time::Now();
  bool muted = false;  // guarded by Broker::Impl::mu_
  // A muted connection's I/O thread parks in its pong handler (parked ends) and waits there
  // until unmute_ctx ends.
  base::Context unmute_ctx, parked;
  base::CancelFunc unmute, mark_parked;

  Session(std::string id, std::unique_ptr<net::WsConnection> c)
      : agent_id(std::move(id)), conn(std::move(c)) {
    std::tie(unmute_ctx, unmute) = base::Context::WithCancel(base::Context::Background());
    std::tie(parked, mark_parked) = base::Context::WithCancel(base::Context::Background());
  }
  ~Session() {
    unmute();  // the connection's thread must be free before the connection is destroyed
    conn.reset();
  }
};

// One accepted watchdog connection (recovery.cpp).
struct RecoverySession {
  std::string agent_id;
  std::unique_ptr<net::WsConnection> conn;
  base::json::RawJson hello;
  base::Time connected_at = base::Time::Now();
  // Guarded by Broker::Impl::mu_: the recovery commands written to the connection that wait for
  // their "recovery.result" (by correlation id: the result's envelope once it arrived), and
  // whether the connection has ended.
  std::map<std::string, std::optional<base::json::Json>> waiting;
  bool ended = false;

  RecoverySession(std::string id, std::unique_ptr<net::WsConnection> c, base::json::RawJson h)
      : agent_id(std::move(id)), conn(std::move(c)), hello(std::move(h)) {}
};

struct Delivery {
  std::string correlation_id, job_id, text;
};

// Everything the broker holds for one agent id. Never removed, so references stay valid.
struct AgentState {
  AgentRecord record;
  bool known = false;  // a hello was received (now or before a restart)
  std::shared_ptr<Session> session;
  std::shared_ptr<RecoverySession> recovery;  // the watchdog's connection
  std::deque<Delivery> queue;                 // jobs not yet written to a connection
  std::vector<ResultEntry> results;
  std::vector<JobEntry> jobs;
  std::optional<ScheduleSnapshotRecord> schedules;  // the latest snapshot, sent on each connection
  // Serialises writes to the agent's connection. Taken before Broker::Impl::mu_.
  std::mutex send_mu;
};

// What the broker keeps in memory of one stored scheduled result (the whole record is in the
// agent's file).
struct ScheduledResultSummary {
  std::string occurrence_id, schedule_id, state;
  uint64_t revision = 0;
  base::Time scheduled_for, started_at, completed_at, received_at;
  std::string digest;  // SHA-256 of the record as stored: repeats are compared with it
  int64_t repeats = 0, differing_repeats = 0;
  base::json::Json job;  // exit code, error code, output and JSON value of the job result
};

// The scheduled results of one agent.
struct AgentScheduledResults {
  std::vector<ScheduledResultSummary> list;  // in arrival order
  std::map<std::string, size_t> index;       // occurrence id -> position in list
};

// One data connection an agent opened for a tunnel (tunnels.cpp). It waits for a client; once
// one is attached the two are relayed until either ends.
struct TunnelStream {
  std::shared_ptr<net::WsConnection> agent;
  std::mutex mu;  // guards what follows; held while the early bytes are written to the client
  std::shared_ptr<net::WsConnection> client;
  std::deque<std::string> early;  // what the agent sent before a client was attached
  size_t early_bytes = 0;
  bool ended = false;
};

// A tunnel the broker opened on an agent: the agent's data connections must name its id and
// token. Closed tunnels stay known, so that their data connections are refused with 410.
struct Tunnel {
  std::string id, agent_id, token, target;
  bool closed = false;
  std::deque<std::shared_ptr<TunnelStream>> waiting;  // data connections without a client
  std::vector<std::weak_ptr<TunnelStream>> streams;   // every data connection not ended
};

// A JSON reply with a trailing newline, and {"error": text}.
net::ServerResponse Reply(int status, const base::json::Json& body);
net::ServerResponse ErrorReply(int status, const std::string& text);

}  // namespace zelkaro::devbroker::detail

namespace zelkaro::devbroker {

class Broker::Impl {
 public:
  // broker.cpp
  Impl(BrokerOptions options, Material material);
  ~Impl();
  base::Status StartServers();
  std::string ListenAddress() const;
  std::string AdminAddress() const;
  void Stop();

  // state.cpp
  base::Status Load();

 private:
  void Log(const std::string& line) { opts_.log(line); }

  // ---- broker.cpp: the broker interfaces' routes ----

  net::ServerResponse HandleBroker(const net::ServerRequest& r);

  // ---- state.cpp: stored state ----

  void Damaged(const std::string& file);
  void ForEachFile(const std::string& dir, const char* ext,
                   const std::function<void(const std::string&, const std::string&)>& fn);
  // Lines of the append-only logs; a line cut by a crash is reported and skipped.
  void ForEachLine(const std::string& dir,
                   const std::function<void(const std::string&, const std::string&)>& fn);
  void Persist(const std::string& what, const base::Status& st);
  void SaveRequestLocked(const detail::RequestRecord& r);
  void SaveAgentLocked(const detail::AgentState& st);
  void AppendResultLocked(const detail::ResultEntry& e);
  void AppendJobLocked(const detail::JobEntry& e);
  void AppendIssuedLocked(const detail::IssuedEntry& e);
  void SaveSchedulesLocked(const detail::ScheduleSnapshotRecord& r);
  // Appends one line to the agent's scheduled results (under scheduled_mu_); the error is
  // returned, not only logged.
  base::Status AppendScheduledResultLocked(const detail::ScheduledResultEntry& e);
  detail::AgentState& AgentLocked(const std::string& id);
  detail::AgentState& Agent(const std::string& id);

  // ---- issue.cpp: authorization, renewal and certificates ----

  // The agent identifier of the request's client certificate, or empty.
  std::string AgentFromPeer(const net::ServerRequest& r) const;
  // The agent identifier of the request's recovery client certificate (RecoveryUri), or empty.
  std::string RecoveryFromPeer(const net::ServerRequest& r) const;
  // A client certificate from the broker CA for public_key_der, logged and appended to the
  // issued certificates under reason.
  base::Result<detail::IssuedEntry> IssueCertificate(const std::string& agent_id,
                                                     const std::string& common_name,
                                                     const std::string& uri,
                                                     const std::string& public_key_der,
                                                     const std::string& reason);
  base::Result<std::string> IssueAgentCertificate(const std::string& agent_id,
                                                  const std::string& public_key_der,
                                                  const std::string& reason);
  net::ServerResponse HandleAuthorization(const net::ServerRequest& r);
  net::ServerResponse HandleRenew(const net::ServerRequest& r);
  // POST /v1/recovery/enroll: a certificate for the watchdog of the agent of the client
  // certificate, whose request must name "recovery-" + that agent's id.
  net::ServerResponse HandleRecoveryEnroll(const net::ServerRequest& r);

  // ---- sessions.cpp: agent connections and job delivery ----

  void ServeAgent(std::unique_ptr<net::WsConnection> conn, const net::ServerRequest& r);
  void HandleAgentMessage(detail::AgentState& st, const std::string& agent_id,
                          const net::WsMessage& msg);
  // Writes the agent's queued jobs to its connection, in order, while it is connected.
  void Deliver(detail::AgentState& st);
  // Writes one message to the agent's connection: 409 when it is not connected or muted.
  std::optional<net::ServerResponse> Send(detail::AgentState& st, std::string text, bool binary);
  // Stops reading the agent's connection: the pong that answers a ping parks the connection's
  // I/O thread until the connection is replaced or the broker stops, so from then on the
  // agent's pings go unanswered. Returns once the connection is parked (or was muted already),
  // or the refusal.
  std::optional<net::ServerResponse> Mute(detail::AgentState& st);

  // ---- recovery.cpp: watchdog connections and recovery commands ----

  // /v1/recovery and the release channel: only with a recovery certificate of the broker CA,
  // else 403 and a log line "refused <what> ...".
  std::optional<net::ServerResponse> AdmitRecovery(const net::ServerRequest& r,
                                                   std::string_view what = "watchdog connection");
  void ServeRecovery(std::unique_ptr<net::WsConnection> conn, const net::ServerRequest& r);
  void HandleRecoveryMessage(detail::RecoverySession& s, const net::WsMessage& msg);
  // The accept answering a hello: a new message id, the hello's id as correlation, message
  // version 1, the mode and heartbeat given, the broker's time and policy revision.
  wire::Accept NewAccept(const wire::Hello& hello, const std::string& mode,
                         int64_t heartbeat_seconds) const;
  // A result envelope of the type expected from a peer's message, with its job result and the
  // parsed message; nullopt, after a log line, for anything else. label names the peer in the
  // log lines ("" for agents, "watchdog " for watchdogs).
  struct PeerResult {
    wire::Envelope env;
    wire::JobResult result;
    base::json::Json doc;
  };
  std::optional<PeerResult> ReadPeerResult(const net::WsMessage& msg, std::string_view type,
                                           const std::string& who, std::string_view label);
  // POST /admin/recovery: one recovery command, answered with its result.
  net::ServerResponse PostRecovery(const std::string& text);
  // POST /admin/recovery/release-official: wakes the watchdog's official update loop.
  net::ServerResponse PostReleaseOfficial(const std::string& text);

  // ---- releases.cpp: the official release channel (/v1/releases/) ----

  // Reads the companion sessions and the watchdog updates sent for health proofs.
  base::Status LoadReleases();
  net::ServerResponse HandleRelease(const net::ServerRequest& r);
  // POST /v1/releases/pellory/checkin: the bootstrap token alone authenticates the companion.
  net::ServerResponse HandlePelloryCheckin(const net::ServerRequest& r);
  // GET of the current release of a kind (rest: "<target>") or its archive
  // ("<target>/<filename>").
  net::ServerResponse GetRelease(const std::string& agent_id, bool watchdog, std::string_view rest);
  // GET of a companion executable or its record (rest: "<target>/<file>").
  net::ServerResponse GetCompanionFile(const std::string& agent_id, std::string_view rest);
  net::ServerResponse PostRecoveryBootstrap(const std::string& agent_id, const std::string& body);
  net::ServerResponse PostRecoverySession(const std::string& agent_id, const std::string& body);
  net::ServerResponse DeleteRecoverySession(const std::string& agent_id, const std::string& body);
  net::ServerResponse PostHealthProof(const std::string& agent_id, const std::string& body);
  net::ServerResponse PostReleaseResult(const std::string& agent_id, const std::string& body);
  // Runs a status job on the agent and waits up to 15 s for its outcome: empty when it
  // succeeded, else why not.
  std::string ReadOnlyCheck(const std::string& agent_id);
  // Whether the agent's watchdog counts as healthy for a proof that forces the watchdog release
  // wd: the first such proof sends the agent a watchdog update of wd; the watchdog is healthy once
  // that update succeeded and a watchdog connected after it was sent. note: why not.
  bool ForcedWatchdogHealthy(const std::string& agent_id, const wire::OfficialUpdateMetadata& wd,
                             bool agent_online, base::Time watchdog_connected_at,
                             std::string* note);
  // Sends the agent the watchdog update of wd, signed with the watchdog update key (inline up to
  // kInlinePackageLimit, else as a transfer). The job's id and correlation id.
  base::Result<std::pair<std::string, std::string>> SendWatchdogUpdate(
      const std::string& agent_id, const wire::OfficialUpdateMetadata& wd);
  base::Status SaveCompanionsLocked();
  base::Status SaveWatchdogUpdatesLocked();

  // ---- transfers.cpp: content offered to agents and files they publish ----

  net::ServerResponse HandleTransfer(const net::ServerRequest& r);
  base::json::Json TransferSession(const detail::TransferMeta& meta);

  // ---- packages.cpp: error reports of failed package commands ----

  // POST /v1/email/package-error: one report, stored with the agent id and the time.
  net::ServerResponse HandlePackageError(const net::ServerRequest& r);

  // ---- schedules.cpp: schedule snapshots and scheduled results ----

  // Writes the agent's stored snapshot to its connection. Empty when sent, else why not.
  std::string SendSchedules(detail::AgentState& st);
  // POST /v1/scheduled-results/agent: one result, stored once per occurrence id.
  net::ServerResponse HandleScheduledResult(const net::ServerRequest& r);
  // Takes one accepted upload (or one line of a results file at load) into the agent's results
  // (under scheduled_mu_): a new occurrence, or a repeat of a stored one. False when the entry
  // holds no readable result.
  bool TakeScheduledEntryLocked(const detail::ScheduledResultEntry& e);
  net::ServerResponse PostSchedules(const std::string& text);
  net::ServerResponse GetSchedules(const std::string& agent_id);
  net::ServerResponse ListScheduledResults(const std::string& agent_id);
  net::ServerResponse PostScheduledResultsMode(const std::string& text);

  // ---- tunnels.cpp: tunnels to targets on the agents' side ----

  // /v1/tunnel-data: the agent of the client certificate with a tunnel's id and token.
  std::optional<net::ServerResponse> AdmitTunnelData(const net::ServerRequest& r);
  void ServeTunnelData(std::unique_ptr<net::WsConnection> conn, const net::ServerRequest& r);
  // /admin/tunnels/stream?id=...: one client byte stream, paired with a data connection.
  std::optional<net::ServerResponse> AdmitTunnelClient(const net::ServerRequest& r);
  void ServeTunnelClient(std::unique_ptr<net::WsConnection> conn, const net::ServerRequest& r);
  net::ServerResponse PostTunnel(const std::string& text);
  net::ServerResponse PostTunnelClose(const std::string& text);
  net::ServerResponse ListTunnels();
  // Wakes the clients that wait for a data connection.
  void StopTunnels();

  // ---- admin.cpp: the admin API ----

  net::ServerResponse HandleAdmin(const net::ServerRequest& r);
  net::ServerResponse ListRequests();
  net::ServerResponse Decide(const std::string& id, const char* state);
  net::ServerResponse ListAgents();
  net::ServerResponse ListResults(const std::string& agent_id);
  net::ServerResponse ListJobs(const std::string& agent_id);
  net::ServerResponse PostJob(const std::string& text);
  net::ServerResponse PostResend(const std::string& text);
  // Records and queues one delivery of a job request, then waits for its result.
  net::ServerResponse QueueJob(const std::string& agent_id, const std::string& job_id,
                               const std::string& request, int64_t wait_seconds);
  // Records and queues one delivery of a job request and delivers it when the agent is
  // connected. Its correlation id, or empty when the broker stops.
  std::string EnqueueJob(const std::string& agent_id, const std::string& job_id,
                         const std::string& request);
  // The result envelope (its text) of a correlation id, once it arrived within wait.
  std::optional<std::string> AwaitResult(const std::string& corr, std::chrono::milliseconds wait);
  net::ServerResponse WaitForResult(const std::string& corr, int64_t wait_seconds);
  net::ServerResponse PostCancel(const std::string& text);
  net::ServerResponse PostRaw(const std::string& text);
  net::ServerResponse PostMute(const std::string& text);

  BrokerOptions opts_;
  Material material_;
  std::string requests_dir_, agents_dir_, results_dir_, jobs_dir_, schedules_dir_,
      scheduled_results_dir_, issued_log_;
  std::unique_ptr<net::Server> broker_server_, admin_server_;

  std::mutex transfer_mu_;        // one creation or commit of a transfer at a time
  std::mutex package_errors_mu_;  // one append to the package error reports at a time
  std::mutex mu_;  // guards everything below and the agents' records, queues and sessions
  std::condition_variable cv_;  // a result arrived, or the broker stops
  bool stopping_ = false;
  std::map<std::string, detail::RequestRecord> requests_;  // by request id
  std::map<std::string, std::unique_ptr<detail::AgentState>> agents_;
  std::map<std::string, std::string> result_by_correlation_;  // first envelope per id

  // Scheduled results. Never held together with mu_.
  std::mutex scheduled_mu_;  // guards what follows and the appends to the results files
  std::string scheduled_mode_ = "ok";
  std::map<std::string, detail::AgentScheduledResults> scheduled_;  // by agent id

  // The release channel. Never held together with mu_.
  std::mutex releases_mu_;  // guards what follows and the appends to the reported results
  std::vector<detail::CompanionSessionRecord> companions_;
  std::vector<detail::WatchdogUpdateRecord> watchdog_updates_;

  // Tunnels. tunnels_mu_ and a TunnelStream's mu are never held together, nor during I/O
  // (except the stream's own early bytes).
  std::mutex tunnels_mu_;               // guards tunnels_, their members and tunnels_stopping_
  std::condition_variable tunnels_cv_;  // a data connection waits, a tunnel closed, or stop
  std::map<std::string, std::shared_ptr<detail::Tunnel>> tunnels_;
  bool tunnels_stopping_ = false;
};

}  // namespace zelkaro::devbroker
