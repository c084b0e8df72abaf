#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "broker_impl.h"
#include "ids/ids.h"
#include "material.h"
#include "wire/wire.h"

namespace zelkaro::devbroker {

wire::JobRequest detail::NewBrokerJob(const std::string& profile, std::chrono::seconds lifetime) {
  const base::Time now = base::Time::Now();
  wire::JobRequest job;
  job.JobID = ids::New("job_");
  job.AuthorizationID = ids::New("auth_");
  job.Profile = profile;
  job.NotBefore = now.Add(-std::chrono::minutes(1));
  job.ExpiresAt = now.Add(lifetime);
  return job;
}
namespace {

namespace json = base::json;
using base::Quote;
using base::Time;
using detail::AgentRecord;
using detail::AgentState;
using detail::Delivery;
using detail::ErrorReply;
using detail::JobEntry;
using detail::kApproved;
using detail::kDenied;
using detail::Reply;
using detail::RequestRecord;
using json::Json;
using json::RawJson;
using net::ServerRequest;
using net::ServerResponse;

constexpr int64_t kMaxWaitSeconds = 24 * 3600;

// Request bodies.
struct JobPost {
  std::string AgentID;
  RawJson Request;
  int64_t WaitSeconds = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("request", Request);
    v("wait_seconds", WaitSeconds);
  }
};

struct AgentJobPost {  // resend, cancel and mute
  std::string AgentID, JobID;
  int64_t WaitSeconds = 0;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("job_id", JobID);
    v("wait_seconds", WaitSeconds);
  }
};

struct RawPost {
  std::string AgentID, Text, DataBase64;  // the message as text, or any bytes in Base64
  bool Binary = false;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("text", Text);
    v("data_base64", DataBase64);
    v("binary", Binary);
  }
};

// The first value of a query parameter of a request target, or empty.
std::string QueryValue(const std::string& target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  for (const std::string& pair : base::Split(std::string_view(target).substr(q + 1), '&')) {
    auto eq = pair.find('=');
    auto name = base::PercentDecode(std::string_view(pair).substr(0, eq), true);
    if (!name.ok() || *name != key) continue;
    if (eq == std::string::npos) return {};
    auto value = base::PercentDecode(std::string_view(pair).substr(eq + 1), true);
    return value.ok() ? *value : std::string();
  }
  return {};
}

}  // namespace

ServerResponse Broker::Impl::HandleAdmin(const ServerRequest& r) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = r.Header("Authorization");
  const bool authorized =
      base::StartsWith(auth, kBearer) &&
      ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), material_.admin_token);
  if (!authorized) {
    Log("admin request refused " + r.method + " " + Quote(r.path) + " remote=" + r.remote_address +
        ": missing or wrong token");
    ServerResponse res = ErrorReply(401, "unauthorized");
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    return res;
  }
  Log("admin " + r.method + " " + Quote(r.path));
  const std::string& p = r.path;
  auto route = [&](const char* method, const char* path) {
    return p == path && r.method == method;
  };
  if (route("GET", "/admin/requests")) return ListRequests();
  if (route("GET", "/admin/agents")) return ListAgents();
  if (route("GET", "/admin/results")) return ListResults(QueryValue(r.target, "agent_id"));
  if (route("GET", "/admin/jobs")) return ListJobs(QueryValue(r.target, "agent_id"));
  if (route("POST", "/admin/jobs")) return PostJob(r.body);
  if (route("POST", "/admin/resend")) return PostResend(r.body);
  if (route("POST", "/admin/cancel")) return PostCancel(r.body);
  if (route("POST", "/admin/raw")) return PostRaw(r.body);
  if (route("POST", "/admin/mute")) return PostMute(r.body);
  if (route("POST", "/admin/recovery")) return PostRecovery(r.body);
  if (route("POST", "/admin/recovery/release-official")) return PostReleaseOfficial(r.body);
  if (route("GET", "/admin/schedules")) return GetSchedules(QueryValue(r.target, "agent_id"));
  if (route("POST", "/admin/schedules")) return PostSchedules(r.body);
  if (route("GET", "/admin/scheduled-results")) {
    return ListScheduledResults(QueryValue(r.target, "agent_id"));
  }
  if (route("POST", "/admin/scheduled-results/mode")) return PostScheduledResultsMode(r.body);
  if (route("GET", "/admin/tunnels")) return ListTunnels();
  if (route("POST", "/admin/tunnels")) return PostTunnel(r.body);
  if (route("POST", "/admin/tunnels/close")) return PostTunnelClose(r.body);
  constexpr std::string_view kRequests = "/admin/requests/";
  if (r.method == "POST" && base::StartsWith(p, kRequests)) {
    auto parts = base::Split(std::string_view(p).substr(kRequests.size()), '/');
    if (parts.size() == 2 && (parts[1] == "approve" || parts[1] == "deny")) {
      return Decide(parts[0], parts[1] == "approve" ? kApproved : kDenied);
    }
  }
  for (const char* known :
       {"/admin/requests", "/admin/agents", "/admin/results", "/admin/jobs", "/admin/resend",
        "/admin/cancel", "/admin/raw", "/admin/mute", "/admin/recovery",
        "/admin/recovery/release-official", "/admin/schedules", "/admin/scheduled-results",
        "/admin/scheduled-results/mode", "/admin/tunnels", "/admin/tunnels/close"}) {
    if (p == known) return ErrorReply(405, "method not allowed");
  }
  return ErrorReply(404, "not found");
}

ServerResponse Broker::Impl::ListRequests() {
  std::vector<RequestRecord> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, rec] : requests_) list.push_back(rec);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.Created < b.Created; });
  return Reply(200, json::ToJson(list));
}

ServerResponse Broker::Impl::Decide(const std::string& id, const char* state) {
  RequestRecord rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return ErrorReply(404, "unknown request " + Quote(id));
    it->second.State = state;
    it->second.Updated = Time::Now();
    SaveRequestLocked(it->second);
    rec = it->second;
  }
  Log(std::string("authorization request ") + state + " request_id=" + rec.ID +
      " agent_id=" + Quote(rec.AgentID));
  return Reply(200, Json{{"request_id", rec.ID}, {"agent_id", rec.AgentID}, {"state", rec.State}});
}

ServerResponse Broker::Impl::ListAgents() {
  std::map<std::string, size_t> scheduled_results;
  {
    std::lock_guard<std::mutex> lock(scheduled_mu_);
    for (const auto& [id, results] : scheduled_) scheduled_results[id] = results.list.size();
  }
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, st] : agents_) {
    const AgentRecord& rec = st->record;
    if (!st->known && rec.RecoveryIssuedAt.IsZero() && !st->recovery) continue;
    Json a = Json::object();
    a["agent_id"] = id;
    a["connected"] = st->session != nullptr;
    a["muted"] = st->session != nullptr && st->session->muted;
    a["connected_at"] = st->session ? Json(st->session->connected_at.Format()) : Json(nullptr);
    a["remote_address"] = st->record.RemoteAddress;
    a["last_seen"] = st->record.LastSeen.Format();
    a["last_hello_at"] = st->record.LastHelloAt.Format();
    a["queued_jobs"] = st->queue.size();
    a["results"] = st->results.size();
    a["schedule_revision"] = st->schedules ? Json(st->schedules->Revision) : Json(nullptr);
    a["scheduled_results"] = scheduled_results[id];
    a["last_hello"] = json::ToJson(st->record.LastHello);
    a["recovery_certificate"] = rec.RecoveryIssuedAt.IsZero()
                                    ? Json(nullptr)
                                    : Json{{"issued_at", rec.RecoveryIssuedAt.Format()},
                                           {"not_after", rec.RecoveryNotAfter.Format()},
                                           {"fingerprint", rec.RecoveryFingerprint}};
    a["watchdog_connected"] = st->recovery != nullptr;
    a["watchdog"] = st->recovery ? Json{{"connected_at", st->recovery->connected_at.Format()},
                                        {"remote_address", st->recovery->conn->RemoteAddress()},
                                        {"hello", json::ToJson(st->recovery->hello)}}
                                 : Json(nullptr);
    list.push_back(std::move(a));
  }
  return Reply(200, list);
}

ServerResponse Broker::Impl::ListResults(const std::string& agent_id) {
  if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
  std::lock_guard<std::mutex> lock(mu_);
  Json list = Json::array();
  auto it = agents_.find(agent_id);
  if (it != agents_.end()) {
    for (const auto& e : it->second->results) {
      list.push_back(Json{{"correlation_id", e.CorrelationID},
                          {"received_at", e.ReceivedAt.Format()},
                          {"envelope", json::ToJson(e.Envelope)}});
    }
  }
  return Reply(200, list);
}

ServerResponse Broker::Impl::ListJobs(const std::string& agent_id) {
  if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
  std::lock_guard<std::mutex> lock(mu_);
  Json list = Json::array();
  auto it = agents_.find(agent_id);
  if (it != agents_.end()) {
    for (const auto& e : it->second->jobs) {
      list.push_back(Json{{"job_id", e.JobID},
                          {"correlation_id", e.CorrelationID},
                          {"queued_at", e.QueuedAt.Format()},
                          {"request", json::ToJson(e.Request)}});
    }
  }
  return Reply(200, list);
}

ServerResponse Broker::Impl::PostJob(const std::string& text) {
  JobPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  auto request = json::Parse(body.Request.text.empty() ? "null" : body.Request.text);
  wire::JobRequest job;
  if (!request.ok() || !request->is_object()) return ErrorReply(400, "request must be an object");
  if (auto st = json::FromJson(*request, job); !st.ok()) {
    return ErrorReply(400, "request: " + st.error().Text());
  }
  if (job.JobID.empty()) return ErrorReply(400, "request: job_id is empty");
  return QueueJob(body.AgentID, job.JobID, json::Dump(*request), body.WaitSeconds);
}

ServerResponse Broker::Impl::PostResend(const std::string& text) {
  AgentJobPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  std::string request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(body.AgentID);
    if (it != agents_.end()) {
      for (const auto& e : it->second->jobs) {
        if (e.JobID == body.JobID) request = e.Request.text;
      }
    }
  }
  if (request.empty()) return ErrorReply(404, "unknown job " + Quote(body.JobID));
  return QueueJob(body.AgentID, body.JobID, request, body.WaitSeconds);
}

ServerResponse Broker::Impl::QueueJob(const std::string& agent_id, const std::string& job_id,
                                      const std::string& request, int64_t wait_seconds) {
  const std::string corr = EnqueueJob(agent_id, job_id, request);
  if (corr.empty()) return ErrorReply(503, "broker is stopping");
  return WaitForResult(corr, wait_seconds);
}

std::string Broker::Impl::EnqueueJob(const std::string& agent_id, const std::string& job_id,
                                     const std::string& request) {
  JobEntry e{agent_id, job_id, ids::New("c_"), Time::Now(), RawJson(request)};
  wire::Envelope env = wire::NewEnvelope(wire::kTypeJobExecute, e.CorrelationID, e.Request);
  const std::string corr = e.CorrelationID;
  AgentState& st = Agent(agent_id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
    AppendJobLocked(e);
    st.jobs.push_back(e);
    st.queue.push_back(Delivery{corr, job_id, json::Marshal(env)});
  }
  Log("job queued agent_id=" + Quote(agent_id) + " job_id=" + Quote(job_id) +
      " correlation_id=" + corr);
  Deliver(st);
  return corr;
}

std::optional<std::string> Broker::Impl::AwaitResult(const std::string& corr,
                                                     std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline,
                 [&] { return stopping_ || result_by_correlation_.count(corr) > 0; });
  auto it = result_by_correlation_.find(corr);
  if (it == result_by_correlation_.end()) return std::nullopt;
  return it->second;
}

ServerResponse Broker::Impl::WaitForResult(const std::string& corr, int64_t wait_seconds) {
  if (wait_seconds <= 0) return Reply(202, Json{{"correlation_id", corr}, {"state", "queued"}});
  auto envelope = AwaitResult(corr, std::chrono::seconds(std::min(wait_seconds, kMaxWaitSeconds)));
  if (!envelope) return Reply(504, Json{{"correlation_id", corr}});
  return Reply(200, Json{{"correlation_id", corr}, {"envelope", json::ToJson(RawJson(*envelope))}});
}

ServerResponse Broker::Impl::PostCancel(const std::string& text) {
  AgentJobPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  wire::JobCancel cancel{body.JobID};
  wire::Envelope env =
      wire::NewEnvelope(wire::kTypeJobCancel, ids::New("c_"), RawJson(json::Marshal(cancel)));
  if (auto refused = Send(Agent(body.AgentID), json::Marshal(env), false)) return *refused;
  Log("job cancel sent agent_id=" + Quote(body.AgentID) + " job_id=" + Quote(body.JobID) +
      " correlation_id=" + env.CorrelationID);
  return Reply(200, Json{{"correlation_id", env.CorrelationID}});
}

ServerResponse Broker::Impl::PostRaw(const std::string& text) {
  RawPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  if (!body.DataBase64.empty()) {
    auto data = base::Base64Decode(body.DataBase64);
    if (!data.ok()) return ErrorReply(400, "data_base64: " + data.error().Text());
    body.Text = std::move(data).value();
  }
  const size_t bytes = body.Text.size();
  if (auto refused = Send(Agent(body.AgentID), std::move(body.Text), body.Binary)) {
    return *refused;
  }
  Log("raw message sent agent_id=" + Quote(body.AgentID) + " bytes=" + std::to_string(bytes) +
      (body.Binary ? " binary" : ""));
  return Reply(200, Json{{"sent_bytes", bytes}});
}

// Stops reading the agent's connection (see Mute); answers once the connection is parked.
ServerResponse Broker::Impl::PostMute(const std::string& text) {
  AgentJobPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  if (auto refused = Mute(Agent(body.AgentID))) return *refused;
  return Reply(200, Json{{"agent_id", body.AgentID}, {"muted", true}});
}

}  // namespace zelkaro::devbroker
