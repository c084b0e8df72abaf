#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "broker_impl.h"
#include "ids/ids.h"
#include "wire/wire.h"

namespace zelkaro::devbroker {
namespace {

namespace json = base::json;
using base::Quote;
using base::Time;
using detail::AgentState;
using detail::Delivery;
using detail::ErrorReply;
using detail::ResultEntry;
using detail::Session;
using json::RawJson;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kMutePingTimeout = std::chrono::seconds(5);

}  // namespace

wire::Accept Broker::Impl::NewAccept(const wire::Hello& hello, const std::string& mode,
                                     int64_t heartbeat_seconds) const {
  wire::Accept accept;
  accept.Type = wire::kTypeAccept;
  accept.MessageID = ids::New("m_");
  accept.CorrelationID = hello.MessageID;
  accept.SelectedMessageVersion = 1;
  accept.OperatingMode = mode;
  accept.ServerTime = Time::Now();
  accept.HeartbeatSeconds = heartbeat_seconds;
  accept.PolicyRevision = opts_.policy_revision;
  return accept;
}

void Broker::Impl::ServeAgent(std::unique_ptr<net::WsConnection> conn, const ServerRequest& r) {
  const std::string agent_id = AgentFromPeer(r);
  const std::string who = "agent_id=" + Quote(agent_id) + " remote=" + r.remote_address;
  Log("agent connection " + who);

  conn->SetReadDeadline(net::WsConnection::Clock::now() + opts_.hello_timeout);
  auto first = conn->Read();
  if (!first.ok()) {
    Log("agent connection ended before hello " + who + ": " + first.error().Text());
    return;
  }
  wire::Hello hello;
  auto parsed = json::Parse(first->data);
  base::Status decoded =
      parsed.ok() ? json::FromJson(*parsed, hello) : base::Status(parsed.error());
  std::string refusal;
  if (!decoded.ok()) {
    refusal = decoded.error().Text();
  } else if (hello.Type != wire::kTypeHello) {
    refusal = "first message has type " + Quote(hello.Type);
  } else if (hello.Agent.ID != agent_id) {
    refusal = "hello names agent " + Quote(hello.Agent.ID) + ", the certificate " + Quote(agent_id);
  }
  if (!refusal.empty()) {
    Log("hello refused " + who + ": " + refusal);
    conn->Close();
    return;
  }
  if (auto st = hello.Validate(); !st.ok()) {
    Log("warning: hello " + who + ": " + st.error().Text());
  }
  conn->SetReadDeadline(net::WsConnection::Clock::time_point::max());

  const wire::Accept accept = NewAccept(hello, opts_.operating_mode, 30);
  auto session = std::make_shared<Session>(agent_id, std::move(conn));
  AgentState& st = Agent(agent_id);
  std::shared_ptr<Session> replaced;
  std::optional<net::PendingWrite> accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // The accept is queued as the session is registered: whatever is sent to the session
    // follows it, and a peer that has read its accept is already known as connected.
    accepted.emplace(session->conn->QueueText(json::Marshal(accept)));
    replaced = std::move(st.session);
    st.session = session;
    st.known = true;
    st.record.LastHello = RawJson(json::Dump(*parsed));
    st.record.LastHelloAt = st.record.LastSeen = Time::Now();
    st.record.RemoteAddress = r.remote_address;
    SaveAgentLocked(st);
  }
  if (replaced) {
    Log("agent connection replaced agent_id=" + Quote(agent_id) +
        " old_remote=" + replaced->conn->RemoteAddress());
    replaced->unmute();
    replaced->conn->Close();
  }
  if (auto w = accepted->Wait(); !w.ok()) {
    Log("accept write failed " + who + ": " + w.error().Text());
    std::lock_guard<std::mutex> lock(mu_);
    if (st.session == session) st.session.reset();
    return;
  }
  Log("agent accepted " + who + " machine_name=" + Quote(hello.Agent.MachineName) +
      " version=" + Quote(hello.Agent.Version) + " os=" + Quote(hello.Agent.OS) + " capabilities=" +
      std::to_string(hello.Capabilities.size()) + " operating_mode=" + Quote(accept.OperatingMode));
  (void)SendSchedules(st);  // the latest snapshot, on every connection; it logs the outcome
  Deliver(st);

  std::string end_reason = "connection closed";
  for (;;) {
    auto msg = session->conn->Read();
    if (!msg.ok()) {
      end_reason = msg.error().Text();
      break;
    }
    HandleAgentMessage(st, agent_id, *msg);
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (st.session == session) st.session.reset();
    st.record.LastSeen = Time::Now();
    SaveAgentLocked(st);
  }
  Log("agent disconnected " + who + ": " + end_reason);
}

void Broker::Impl::HandleAgentMessage(AgentState& st, const std::string& agent_id,
                                      const net::WsMessage& msg) {
  const std::string who = "agent_id=" + Quote(agent_id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    st.record.LastSeen = Time::Now();
  }
  auto read = ReadPeerResult(msg, wire::kTypeJobResult, who, "");
  if (!read) return;
  const wire::Envelope& env = read->env;
  const wire::JobResult& result = read->result;
  ResultEntry e{agent_id, env.CorrelationID, Time::Now(), RawJson(json::Dump(read->doc))};
  {
    std::lock_guard<std::mutex> lock(mu_);
    AppendResultLocked(e);
    result_by_correlation_.emplace(e.CorrelationID, e.Envelope.text);
    st.results.push_back(std::move(e));
  }
  cv_.notify_all();
  Log("job result " + who + " correlation_id=" + Quote(env.CorrelationID) +
      " job_id=" + Quote(result.JobID) + " state=" + Quote(result.State) +
      " exit_code=" + std::to_string(result.ExitCode) +
      (result.ErrorCode.empty() ? "" : " error_code=" + Quote(result.ErrorCode)));
}

std::optional<Broker::Impl::PeerResult> Broker::Impl::ReadPeerResult(const net::WsMessage& msg,
                                                                     std::string_view type,
                                                                     const std::string& who,
                                                                     std::string_view label) {
  const std::string l(label);
  if (msg.binary) {
    Log("ignored binary " + l + "message " + who + " bytes=" + std::to_string(msg.data.size()));
    return std::nullopt;
  }
  auto parsed = json::Parse(msg.data);
  PeerResult r;
  base::Status decoded =
      parsed.ok() ? json::FromJson(*parsed, r.env) : base::Status(parsed.error());
  if (!decoded.ok()) {
    Log("rejected " + l + "message " + who + ": " + decoded.error().Text());
    return std::nullopt;
  }
  if (r.env.Type != type) {
    Log("ignored " + l + "envelope " + who + " type=" + Quote(r.env.Type));
    return std::nullopt;
  }
  if (auto v = r.env.Validate(); !v.ok()) {
    Log("warning: invalid " + std::string(type) + " envelope " + who + ": " + v.error().Text());
  }
  (void)json::Unmarshal(r.env.Payload.text.empty() ? "{}" : r.env.Payload.text, r.result);
  r.doc = std::move(parsed).value();
  return r;
}

void Broker::Impl::Deliver(AgentState& st) {
  std::lock_guard<std::mutex> send(st.send_mu);
  for (;;) {
    std::shared_ptr<Session> s;
    Delivery d;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || !st.session || st.session->muted || st.queue.empty()) return;
      s = st.session;
      d = std::move(st.queue.front());
      st.queue.pop_front();
    }
    const std::string what = "agent_id=" + Quote(s->agent_id) + " job_id=" + Quote(d.job_id) +
                             " correlation_id=" + d.correlation_id;
    auto w = s->conn->WriteText(d.text, kWriteTimeout);
    if (w.ok()) {
      Log("job delivered " + what);
      continue;
    }
    Log("job delivery failed " + what + ": " + w.error().Text() + " (kept queued)");
    std::lock_guard<std::mutex> lock(mu_);
    st.queue.push_front(std::move(d));
    if (st.session == s) return;  // a newer connection takes the queue from here
  }
}

std::optional<ServerResponse> Broker::Impl::Send(AgentState& st, std::string text, bool binary) {
  std::lock_guard<std::mutex> send(st.send_mu);
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.session) return ErrorReply(409, "agent is not connected");
    if (st.session->muted) return ErrorReply(409, "agent connection is muted");
    s = st.session;
  }
  auto w = binary ? s->conn->WriteBinary(std::move(text), kWriteTimeout)
                  : s->conn->WriteText(std::move(text), kWriteTimeout);
  if (!w.ok()) return ErrorReply(502, "write to the agent failed: " + w.error().Text());
  return std::nullopt;
}

std::optional<ServerResponse> Broker::Impl::Mute(AgentState& st) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> send(st.send_mu);  // no write is in progress after this
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.session) return ErrorReply(409, "agent is not connected");
    s = st.session;
    if (s->muted) return std::nullopt;
    s->muted = true;
  }
  s->conn->SetPongHandler([ctx = s->unmute_ctx, parked = s->mark_parked] {
    parked();
    ctx.Wait();
  });
  if (auto p = s->conn->Ping(kMutePingTimeout); !p.ok()) {
    return ErrorReply(502, "ping to the agent failed: " + p.error().Text());
  }
  if (!s->parked.WaitFor(kMutePingTimeout)) {
    return ErrorReply(504, "the agent did not answer the ping; its connection stays muted");
  }
  Log("agent muted agent_id=" + Quote(s->agent_id));
  return std::nullopt;
}

}  // namespace zelkaro::devbroker
