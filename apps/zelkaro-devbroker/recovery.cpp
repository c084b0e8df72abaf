// The watchdog's side of the broker: its recovery connection (/v1/recovery), and the admin calls
// that send it recovery commands and wake its official update loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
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
using detail::ErrorReply;
using detail::RecoverySession;
using detail::Reply;
using json::Json;
using json::RawJson;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kHelloLimit = 64 << 10;
// A result carries at most a 256 KiB log tail, or a break-glass script's output: up to 8 MiB,
// which JSON escapes can grow sixfold.
constexpr size_t kRecoveryMessageLimit = 64 << 20;
constexpr int64_t kDefaultRecoveryWaitSeconds = 600;
constexpr int64_t kMaxRecoveryWaitSeconds = 24 * 3600;
constexpr const char* kWatchdogBuild = "watchdog";

// Body of POST /admin/recovery: the command's request members, and how long to wait for its
// result (0: kDefaultRecoveryWaitSeconds).
struct RecoveryPost {
  std::string AgentID, Profile, ArgumentsJSON, Script, DataBase64, SHA256, SignatureBase64;
  bool ConfirmationGranted = false;
  int64_t TimeoutSeconds = 0, OutputLimitBytes = 0, WaitSeconds = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("profile", Profile);
    v("arguments_json", ArgumentsJSON);
    v("confirmation_granted", ConfirmationGranted);
    v("script", Script);
    v("timeout_seconds", TimeoutSeconds);
    v("output_limit_bytes", OutputLimitBytes);
    v("data_base64", DataBase64);
    v("sha256", SHA256);
    v("signature_base64", SignatureBase64);
    v("wait_seconds", WaitSeconds);
  }
};

struct ReleasePost {
  std::string AgentID;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
  }
};

std::string NotConnected(const std::string& agent_id) {
  return "the watchdog of agent " + agent_id + " is not connected";
}

}  // namespace

std::optional<ServerResponse> Broker::Impl::AdmitRecovery(const ServerRequest& r,
                                                          std::string_view what) {
  if (!RecoveryFromPeer(r).empty()) return std::nullopt;
  const std::string why = r.peer_certificate_der.empty() ? "no client certificate"
                          : !AgentFromPeer(r).empty()
                              ? "an agent certificate, not the watchdog's recovery certificate"
                              : "the client certificate names no watchdog";
  Log("refused " + std::string(what) + " remote=" + r.remote_address + ": " + why);
  return ErrorReply(403, "recovery client certificate required");
}

void Broker::Impl::ServeRecovery(std::unique_ptr<net::WsConnection> conn, const ServerRequest& r) {
  const std::string agent_id = RecoveryFromPeer(r);
  const std::string who = "agent_id=" + Quote(agent_id) + " remote=" + r.remote_address;
  Log("watchdog connection " + who);

  conn->SetReadLimit(kHelloLimit);
  conn->SetReadDeadline(net::WsConnection::Clock::now() + opts_.hello_timeout);
  auto first = conn->Read();
  if (!first.ok()) {
    Log("watchdog connection ended before hello " + who + ": " + first.error().Text());
    return;
  }
  wire::Hello hello;
  auto parsed = json::Parse(first->data);
  base::Status decoded =
      parsed.ok() ? json::FromJson(*parsed, hello) : base::Status(parsed.error());
  if (decoded.ok()) decoded = hello.Validate();
  std::string refusal;
  if (!decoded.ok()) {
    refusal = decoded.error().Text();
  } else if (hello.Agent.ID != agent_id) {
    refusal = "hello names agent " + Quote(hello.Agent.ID) + ", the certificate " + Quote(agent_id);
  } else if (hello.Agent.Build != kWatchdogBuild) {
    refusal = "hello names build " + Quote(hello.Agent.Build) + ", not " + Quote(kWatchdogBuild);
  }
  if (!refusal.empty()) {
    Log("watchdog hello refused " + who + ": " + refusal);
    conn->Close();
    return;
  }
  conn->SetReadDeadline(net::WsConnection::Clock::time_point::max());
  conn->SetReadLimit(kRecoveryMessageLimit);

  const wire::Accept accept = NewAccept(hello, "recovery", opts_.recovery_heartbeat.count());
  auto session =
      std::make_shared<RecoverySession>(agent_id, std::move(conn), RawJson(json::Dump(*parsed)));
  AgentState& st = Agent(agent_id);
  std::shared_ptr<RecoverySession> replaced;
  std::optional<net::PendingWrite> accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // Queued as the session is registered: commands follow the accept, and a watchdog that has
    // read its accept is already known as connected.
    accepted.emplace(session->conn->QueueText(json::Marshal(accept)));
    replaced = std::move(st.recovery);
    st.recovery = session;
  }
  if (replaced) {
    Log("watchdog connection replaced agent_id=" + Quote(agent_id) +
        " old_remote=" + replaced->conn->RemoteAddress());
    replaced->conn->Close();  // its commands still waiting fail once its reading ends
  }
  if (auto w = accepted->Wait(); !w.ok()) {
    Log("watchdog accept write failed " + who + ": " + w.error().Text());
    {
      std::lock_guard<std::mutex> lock(mu_);
      session->ended = true;
      if (st.recovery == session) st.recovery.reset();
    }
    cv_.notify_all();
    return;
  }
  Log("watchdog accepted " + who + " machine_name=" + Quote(hello.Agent.MachineName) +
      " version=" + Quote(hello.Agent.Version) + " os=" + Quote(hello.Agent.OS) +
      " heartbeat_seconds=" + std::to_string(accept.HeartbeatSeconds));

  std::string end_reason;
  for (;;) {
    auto msg = session->conn->Read();
    if (!msg.ok()) {
      end_reason = msg.error().Text();
      break;
    }
    HandleRecoveryMessage(*session, *msg);
  }

  size_t abandoned = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session->ended = true;
    for (const auto& [corr, result] : session->waiting) abandoned += !result.has_value();
    if (st.recovery == session) st.recovery.reset();
  }
  cv_.notify_all();
  Log("watchdog disconnected " + who + ": " + end_reason +
      (abandoned > 0 ? " (commands without a result: " + std::to_string(abandoned) + ")" : ""));
}

void Broker::Impl::HandleRecoveryMessage(RecoverySession& s, const net::WsMessage& msg) {
  const std::string who = "agent_id=" + Quote(s.agent_id);
  auto read = ReadPeerResult(msg, wire::kTypeRecoveryResult, who, "watchdog ");
  if (!read) return;
  const wire::Envelope& env = read->env;
  const wire::JobResult& result = read->result;
  bool matched = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = s.waiting.find(env.CorrelationID);
    if (it != s.waiting.end() && !it->second) {
      it->second = std::move(read->doc);
      matched = true;
    }
  }
  if (matched) cv_.notify_all();
  Log("recovery result " + who + " correlation_id=" + Quote(env.CorrelationID) +
      " job_id=" + Quote(result.JobID) + " state=" + Quote(result.State) +
      " exit_code=" + std::to_string(result.ExitCode) +
      (result.ErrorCode.empty() ? "" : " error_code=" + Quote(result.ErrorCode)) + " flags=" +
      Quote(base::Join(env.Flags, ",")) + (matched ? "" : " (no command waits for it)"));
}

ServerResponse Broker::Impl::PostRecovery(const std::string& text) {
  RecoveryPost body;
  if (auto st = json::Unmarshal(text, body, {.strict = true}); !st.ok()) {
    return ErrorReply(400, st.error().Text());
  }
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  if (body.Profile.empty()) return ErrorReply(400, "profile is required");
  if (body.TimeoutSeconds < 0 || body.OutputLimitBytes < 0 || body.WaitSeconds < 0) {
    return ErrorReply(400, "timeout_seconds, output_limit_bytes and wait_seconds must be >= 0");
  }
  const int64_t wait = body.WaitSeconds == 0 ? kDefaultRecoveryWaitSeconds
                                             : std::min(body.WaitSeconds, kMaxRecoveryWaitSeconds);
  wire::JobRequest job = detail::NewBrokerJob(body.Profile, std::chrono::seconds(wait));
  job.Script = body.Script;
  job.TimeoutSeconds = body.TimeoutSeconds;
  job.OutputLimitBytes = body.OutputLimitBytes;
  job.ArgumentsJSON = body.ArgumentsJSON;
  job.ConfirmationGranted = body.ConfirmationGranted;
  job.DataBase64 = std::move(body.DataBase64);
  job.SHA256 = body.SHA256;
  job.SignatureBase64 = body.SignatureBase64;
  const std::string corr = ids::New("c_");
  wire::Envelope env =
      wire::NewEnvelope(wire::kTypeRecoveryExecute, corr, RawJson(json::Marshal(job)));
  const std::string what = "agent_id=" + Quote(body.AgentID) + " job_id=" + Quote(job.JobID) +
                           " profile=" + Quote(job.Profile) + " correlation_id=" + corr;

  AgentState& st = Agent(body.AgentID);
  std::shared_ptr<RecoverySession> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return ErrorReply(503, "broker is stopping");
    if (!st.recovery) return ErrorReply(409, NotConnected(body.AgentID));
    s = st.recovery;
    s->waiting.emplace(corr, std::nullopt);  // before the write: the result may come at once
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return s->waiting.extract(corr);
  };
  if (auto w = s->conn->WriteText(json::Marshal(env), kWriteTimeout); !w.ok()) {
    forget();
    Log("recovery command write failed " + what + ": " + w.error().Text());
    return ErrorReply(502, "write to the watchdog failed: " + w.error().Text());
  }
  Log("recovery command sent " + what);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] {
      auto it = s->waiting.find(corr);
      return stopping_ || s->ended || (it != s->waiting.end() && it->second.has_value());
    });
  }
  auto entry = forget();
  auto failed = [&](int status, const std::string& error) {
    Log("recovery command failed " + what + ": " + error);
    return Reply(status, Json{{"error", error}, {"correlation_id", corr}, {"job_id", job.JobID}});
  };
  if (entry.empty() || !entry.mapped()) {
    bool stopping = false, ended = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopping_;
      ended = s->ended;
    }
    if (stopping) return failed(503, "broker is stopping");
    if (ended) return failed(502, "the watchdog's connection ended before its result");
    return failed(504, "no result within " + std::to_string(wait) + " s");
  }
  const Json& envelope = *entry.mapped();
  return Reply(200, Json{{"agent_id", body.AgentID},
                         {"job_id", job.JobID},
                         {"correlation_id", corr},
                         {"flags", envelope.value("flags", Json::array())},
                         {"result", envelope.value("payload", Json())}});
}

ServerResponse Broker::Impl::PostReleaseOfficial(const std::string& text) {
  ReleasePost body;
  if (auto st = json::Unmarshal(text, body, {.strict = true}); !st.ok()) {
    return ErrorReply(400, st.error().Text());
  }
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  AgentState& st = Agent(body.AgentID);
  std::shared_ptr<RecoverySession> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.recovery) return ErrorReply(409, NotConnected(body.AgentID));
    s = st.recovery;
  }
  wire::Envelope env = wire::NewEnvelope(wire::kTypeReleaseOfficial, ids::New("c_"), RawJson("{}"));
  if (auto w = s->conn->WriteText(json::Marshal(env), kWriteTimeout); !w.ok()) {
    return ErrorReply(502, "write to the watchdog failed: " + w.error().Text());
  }
  Log("release.official sent agent_id=" + Quote(body.AgentID) +
      " correlation_id=" + env.CorrelationID);
  return Reply(200, Json{{"agent_id", body.AgentID}, {"correlation_id", env.CorrelationID}});
}

}  // namespace zelkaro::devbroker
