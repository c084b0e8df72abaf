#include "session.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent.h"
#include "base/json.h"
#include "base/strings.h"
#include "credentialcrypto/credentialcrypto.h"
#include "ids/ids.h"
#include "logrotate/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "transfer/channel.h"

namespace zelkaro::agent {

using base::Error;
using logrotate::Logf;
namespace json = base::json;

wire::Hello BuildHello(const agentconfig::Config& config, const std::string& build,
                       const std::string& credential_public_key) {
  wire::Hello h;
  h.Type = wire::kTypeHello;
  h.MessageID = ids::New("m_");  // made before the nonce
  h.BootstrapVersion = wire::kBootstrapVersion;
  h.Agent.ID = config.AgentID;
  h.Agent.MachineName = config.MachineName;
  h.Agent.Version = kVersion;
  h.Agent.Build = build;
  h.Agent.OS = platform::kOsName;
  h.Agent.OSVersion = operatingSystemVersion();
  h.Agent.Architecture = platform::kArchitecture;
  h.Agent.InstallMode = platform::GetEnv("ZELKARO_SERVICE") == "1" ? "service" : "portable";
  h.Agent.ReleaseSequence = 0;
  h.Agent.CredentialPublicKey = credential_public_key;
  h.Agent.CustomerName = config.Metadata.CustomerName;
  h.Agent.Tags = config.Metadata.Tags;
  for (int v : wire::SupportedMessageVersions()) h.SupportedMessageVersions.push_back(v);
  h.Capabilities = wire::AgentCapabilitiesForOS(platform::kOsName);
  h.ConnectionNonce = ids::New("n_");
  return h;
}

namespace {

// State shared by the read loop and the job tasks; job tasks may outlive the session.
struct Shared {
  std::shared_ptr<net::WsConnection> conn;
  std::mutex jobs_mu;  // guards jobs; never held while writing or cancelling
  std::map<std::string, base::CancelFunc> jobs;
  std::atomic<bool> restart{false};
};

// Queues one envelope without waiting for it (from any thread, the connection's included); a
// write that fails closes the connection, which ends the session.
net::PendingWrite QueueEnvelope(net::WsConnection& conn, wire::Envelope env) {
  return conn.QueueText(wire::MarshalEnvelope(std::move(env)));
}

wire::Envelope ResultEnvelope(const wire::JobResult& result, const std::string& correlation_id) {
  return wire::NewEnvelope(wire::kTypeJobResult, correlation_id,
                           json::RawJson(json::Marshal(result)));
}

// Ends a job's stay in the session: its context is cancelled and its identifier leaves the
// running-jobs map.
void ForgetJob(Shared& shared, const std::string& job_id, const base::CancelFunc& cancel) {
  cancel();
  std::lock_guard<std::mutex> lock(shared.jobs_mu);
  shared.jobs.erase(job_id);
}

// One job task. It holds only what the job needs (not the session's TLS identity) and may
// outlive the session.
void RunJob(Shared& shared, const DispatchEnv& env, std::chrono::milliseconds restart_delay,
            const wire::JobRequest& request, const std::string& correlation_id,
            const base::Context& ctx) {
  wire::JobResult result;
  bool restart = false;
  if (!request.TransferID.empty()) {
    // The content is fetched before the dispatcher's own checks; the staged file goes when the
    // dispatcher is done, whatever the outcome.
    auto staged = env.channel ? transfer::fetchTransfer(ctx, *env.channel, request.TransferID,
                                                        request.TransferSize, request.SHA256)
                              : base::Result<std::string>(Error("no transfer channel"));
    if (!staged.ok()) {
      result =
          wire::FailureResult(wire::kStateFailed, "transfer_fetch_failed", staged.error().Text());
    } else {
      wire::JobRequest with_file = request;
      with_file.TransferLocalPath = *staged;
      DispatchOutcome out = handle(ctx, env, with_file);
      (void)platform::fs::Remove(*staged);
      result = std::move(out.result);
      restart = out.restart;
    }
  } else {
    DispatchOutcome out = handle(ctx, env, request);
    result = std::move(out.result);
    restart = out.restart;
  }
  result.JobID = request.JobID;
  // The job thread does not wait for the write (a failed write closes the connection), except
  // before a restart, which follows the answer.
  net::PendingWrite sent = QueueEnvelope(*shared.conn, ResultEnvelope(result, correlation_id));
  if (restart && sent.Wait().ok()) {
    shared.restart = true;
    std::this_thread::sleep_for(restart_delay);
    shared.conn->Close();
  }
}

// The answer to a job that was cancelled while it waited for a free slot: nothing about it was
// decided or recorded.
void AnswerCanceledWhileWaiting(Shared& shared, const std::string& job_id,
                                const std::string& correlation_id) {
  wire::JobResult result =
      wire::FailureResult(wire::kStateCanceled, "canceled", "execution canceled by operator");
  result.JobID = job_id;
  (void)QueueEnvelope(*shared.conn, ResultEnvelope(result, correlation_id));
}

template <class T>
base::Status DecodePayload(const json::Json& payload, T& out) {
  return json::FromJson(payload, out);
}

// Routes the messages of a session after its accept. Runs on the connection's thread, so it
// never blocks on the connection: answers are queued.
struct Router {
  const SessionParams& params;
  const agentconfig::Config& cfg;
  const DispatchEnv& dispatch;
  const std::shared_ptr<Shared>& shared;

  // An error ends the session.
  base::Status Route(const std::string& text) const {
    net::WsConnection& conn = *shared->conn;
    // One parse per message: the payload's record is read from the envelope's parse.
    wire::Envelope env;
    json::Json payload;
    bool has_payload = false;
    ZK_RETURN_IF_ERROR(wire::ReadEnvelope(text, env, &payload, &has_payload));
    if (auto st = env.ValidateRead(has_payload); !st.ok()) {
      Logf("reject envelope: {}", st.error().Text());
      return base::Ok();
    }
    if (env.Type == wire::kTypeTunnelOpen) {
      wire::TunnelOpen req;
      if (auto st = DecodePayload(payload, req); !st.ok()) {
        Logf("reject tunnel request: {}", st.error().Text());
      } else if (params.tunnels == nullptr) {
        Logf("reject tunnel request: tunnels are not available in this build");
      } else {
        params.tunnels->Start(params.dialer, params.url, req);
      }
    } else if (env.Type == wire::kTypeScheduleSnapshot) {
      wire::ScheduleSnapshot snap;
      std::vector<scheduler::Spec> specs;
      if (!DecodePayload(payload, snap).ok() || !json::Unmarshal(snap.Schedules.text, specs).ok()) {
        return base::Ok();
      }
      base::Status st = params.schedules
                            ? params.schedules->ReplaceTarget("agent", cfg.AgentID, specs)
                            : base::Status(base::Error("no schedule store"));
      if (!st.ok()) {
        Logf("schedule snapshot rejected: {}", st.error().Text());
      } else {
        Logf("schedule snapshot applied count={} revision={}", specs.size(), snap.Revision);
      }
    } else if (env.Type == wire::kTypeJobCancel) {
      wire::JobCancel cancel;
      if (!DecodePayload(payload, cancel).ok()) return base::Ok();
      base::CancelFunc fn;
      {
        std::lock_guard<std::mutex> lock(shared->jobs_mu);
        if (auto it = shared->jobs.find(cancel.JobID); it != shared->jobs.end()) fn = it->second;
      }
      if (fn) fn();
    } else if (env.Type == wire::kTypeJobExecute) {
      wire::JobRequest req;
      if (!DecodePayload(payload, req).ok()) return base::Ok();
      auto [job_ctx, job_cancel] = base::Context::WithCancel(params.life);
      bool duplicate = false;
      {
        std::lock_guard<std::mutex> lock(shared->jobs_mu);
        duplicate = shared->jobs.count(req.JobID) > 0;
        if (!duplicate) shared->jobs.emplace(req.JobID, job_cancel);
      }
      if (duplicate) {
        job_cancel();
        wire::JobResult dup = wire::FailureResult(wire::kStateDenied, "job_already_running",
                                                  "job is already running");
        dup.JobID = req.JobID;
        (void)QueueEnvelope(conn, ResultEnvelope(dup, env.CorrelationID));
        return base::Ok();
      }
      auto job = std::make_shared<const wire::JobRequest>(std::move(req));
      params.jobs->Submit(
          job_ctx,
          [shared = shared, job, dispatch = dispatch, delay = params.restart_close_delay,
           correlation = env.CorrelationID, job_ctx = job_ctx, job_cancel = job_cancel] {
            RunJob(*shared, dispatch, delay, *job, correlation, job_ctx);
            ForgetJob(*shared, job->JobID, job_cancel);
          },
          [shared = shared, job, correlation = env.CorrelationID, job_cancel = job_cancel] {
            AnswerCanceledWhileWaiting(*shared, job->JobID, correlation);
            ForgetJob(*shared, job->JobID, job_cancel);
          });
    }
    // Other types are ignored.
    return base::Ok();
  }
};

}  // namespace

SessionOutcome runSession(const SessionParams& params) {
  const agentconfig::Config& cfg = *params.dispatch.config;
  Logf("connecting broker={} tls_server_name={} agent_id={} machine_name={}",
       base::Quote(params.url), base::Quote(params.tls_server_name), base::Quote(cfg.AgentID),
       base::Quote(cfg.MachineName));
  SessionOutcome outcome;
  auto dialed = net::WsConnection::Dial(base::Context::Background(), params.url, params.dialer);
  if (!dialed.ok()) {
    outcome.error = dialed.error();
    return outcome;
  }
  auto shared = std::make_shared<Shared>();
  shared->conn = std::shared_ptr<net::WsConnection>(std::move(*dialed));
  net::WsConnection* conn = shared->conn.get();
  conn->SetReadLimit(12582912);
  const auto deadline = params.read_deadline;
  conn->SetReadDeadline(net::WsConnection::Clock::now() + deadline);
  conn->SetPongHandler(
      [conn, deadline] { conn->SetReadDeadline(net::WsConnection::Clock::now() + deadline); });

  // The end of the agent's life ends the session.
  auto on_stop = params.life.OnDone([conn] { conn->Close(); });

  // Keep-alive: a ping every interval until the session ends.
  auto [done, raise_done] = base::Context::WithCancel(base::Context::Background());
  std::thread keepalive([conn, done = done, interval = params.ping_interval] {
    while (!done.WaitFor(interval)) (void)conn->Ping(std::chrono::seconds(5));
  });
  auto finish = [&](Error err) {
    params.life.RemoveCallback(on_stop);
    outcome.restart = shared->restart.load();
    raise_done();
    keepalive.join();
    conn->Close();
    outcome.error = std::move(err);
    return outcome;
  };

  std::string build = "unavailable";
  if (auto digest = executableDigest(params.executable_path); digest.ok()) {
    build = *digest;
  } else {
    Logf("warning: executable build hash unavailable: {}", digest.error().Text());
  }
  const std::string transport_key = agentTransportKeyPathForOS(params.state_dir, platform::kOsName);
  std::string set_aside;
  auto public_key = credentialcrypto::EnsureKey(transport_key, &set_aside);
  if (!public_key.ok()) return finish(public_key.error());
  if (!set_aside.empty()) {
    Logf(
        "warning: credential transport key {} does not open on this machine; kept as {} and "
        "replaced by a new key (credentials sealed to the old key must be sent again)",
        base::Quote(transport_key), base::Quote(set_aside));
  }

  wire::Hello hello = BuildHello(cfg, build, *public_key);
  if (auto st = conn->WriteText(json::Marshal(hello)); !st.ok()) return finish(st.error());

  auto first = conn->Read();
  if (!first.ok()) return finish(first.error());
  wire::Accept accept;
  if (auto st = json::Unmarshal(first->data, accept); !st.ok()) return finish(st.error());
  if (accept.Type != wire::kTypeAccept || accept.SelectedMessageVersion != 1 ||
      accept.OperatingMode != "normal") {
    return finish(Error("broker rejected normal operation: " + accept.DebugString()));
  }
  Logf("connected operating_mode={} policy_revision={}", base::Quote(accept.OperatingMode),
       accept.PolicyRevision);

  // The jobs of this session reach the broker's transfer endpoints with the session's TLS
  // settings and publish file downloads there.
  DispatchEnv dispatch = params.dispatch;
  auto channel = std::make_shared<transfer::Channel>();
  channel->tls = params.dialer.tls;
  channel->broker_url = params.url;
  channel->state_dir = params.state_dir;
  dispatch.channel = channel;
  dispatch.publishers = {[channel, agent_id = cfg.AgentID, ft = cfg.FileTransfer](
                             const base::Context& ctx, const std::string& source,
                             bool archive) -> base::Result<PublishedTransfer> {
    transfer::Policy policy;
    policy.Roots = ft.Roots;
    policy.MaxBytes = ft.MaxBytes;
    ZK_ASSIGN_OR_RETURN(
        auto p, transfer::publishTransfer(ctx, *channel, agent_id, policy, archive, source));
    return PublishedTransfer{p.transfer_id, p.size, p.sha256};
  }};

  // Messages are read and routed on the connection's own thread; the jobs they start run on
  // the job threads. The handler holds no reference that keeps the connection alive: this
  // function keeps `shared` until the reading has ended.
  auto ended = std::make_shared<std::promise<Error>>();
  std::future<Error> ending = ended->get_future();
  std::optional<Error> refused;  // a message that ended the session (set on the reading thread)
  Router router{params, cfg, dispatch, shared};
  conn->ReadEach(
      [&router, &refused, conn](net::WsMessage msg) {
        if (auto st = router.Route(msg.data); !st.ok()) {
          refused = st.error();
          conn->Close();
        }
      },
      [ended](Error err) { ended->set_value(std::move(err)); });
  Error err = ending.get();
  return finish(refused.value_or(std::move(err)));
}

}  // namespace zelkaro::agent
