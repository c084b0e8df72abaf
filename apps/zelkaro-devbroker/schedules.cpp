#include "schedules.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/encoding.h"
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
using detail::AgentScheduledResults;
using detail::AgentState;
using detail::ErrorReply;
using detail::Reply;
using detail::ScheduledResultEntry;
using detail::ScheduledResultSummary;
using detail::ScheduleSnapshotRecord;
using detail::Session;
using json::Json;
using json::RawJson;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kMaxIdBytes = 128;

struct SchedulesPost {
  std::string AgentID;
  uint64_t Revision = 0;  // 0: the stored revision + 1 (1 for the first)
  RawJson Schedules;
  template <class V>
  void Fields(V& v) {
    v("agent_id", AgentID);
    v("revision", Revision);
    v("schedules", Schedules);
  }
};

struct ModePost {
  std::string Mode;
  template <class V>
  void Fields(V& v) {
    v("mode", Mode);
  }
};

// Repeats are compared by the SHA-256 of the record in its written form (fixed member order, the
// job result compact).

// Output for the listing: the text (or JSON value) when short, else its size.
void ShortText(Json& out, const char* name, const std::string& text, bool is_json = false) {
  if (text.size() > kListedOutputLimit) {
    out[std::string(name) + "_bytes"] = text.size();
  } else {
    out[name] = is_json ? json::ToJson(RawJson(text)) : Json(text);
  }
}

ScheduledResultSummary Summarize(const wire::ScheduledResult& rec, std::string digest,
                                 Time received_at) {
  ScheduledResultSummary s;
  s.occurrence_id = rec.OccurrenceID;
  s.schedule_id = rec.ScheduleID;
  s.state = rec.State;
  s.revision = rec.Revision;
  s.scheduled_for = rec.ScheduledFor;
  s.started_at = rec.StartedAt;
  s.completed_at = rec.CompletedAt;
  s.received_at = received_at;
  s.digest = std::move(digest);
  s.job = Json::object();
  wire::JobResult job;
  if (json::Unmarshal(rec.Result.text, job).ok()) {
    s.job["exit_code"] = job.ExitCode;
    if (!job.ErrorCode.empty()) s.job["error_code"] = job.ErrorCode;
    ShortText(s.job, "stdout", job.Stdout);
    if (!job.Stderr.empty()) ShortText(s.job, "stderr", job.Stderr);
    if (!job.Result.empty()) ShortText(s.job, "result", job.Result.text, true);
  }
  return s;
}

void Add(AgentScheduledResults& results, const wire::ScheduledResult& rec, std::string digest,
         Time received_at) {
  results.index[rec.OccurrenceID] = results.list.size();
  results.list.push_back(Summarize(rec, std::move(digest), received_at));
}

// Why a decoded upload cannot be stored, or empty.
std::string Invalid(const wire::ScheduledResult& rec) {
  if (rec.OccurrenceID.empty() || rec.ScheduleID.empty() || rec.State.empty() ||
      rec.ScheduledFor.IsZero()) {
    return "occurrence_id, schedule_id, state and scheduled_for are required";
  }
  if (rec.OccurrenceID.size() > kMaxIdBytes || rec.ScheduleID.size() > kMaxIdBytes) {
    return "occurrence_id and schedule_id are at most 128 bytes";
  }
  // A decoded raw member is compact JSON text: an object starts with "{".
  if (rec.Result.empty() || rec.Result.text.front() != '{') {
    return "result must be a job result object";
  }
  return {};
}

}  // namespace

bool ValidScheduledResultsMode(std::string_view mode) {
  return mode == kScheduledModeOk || mode == kScheduledModeWrongId || mode == kScheduledModeFail ||
         mode == kScheduledModeLoseAck;
}

base::Status CompleteSchedules(Json& schedules, const std::string& agent_id, uint64_t revision,
                               Time now) {
  if (!schedules.is_array()) return base::Error("schedules must be a JSON array");
  auto absent = [](const Json& spec, const char* key) {
    auto it = spec.find(key);
    return it == spec.end() || it->is_null();
  };
  for (size_t i = 0; i < schedules.size(); ++i) {
    Json& spec = schedules[i];
    if (!spec.is_object()) {
      return base::Error("schedule " + std::to_string(i) + " is not a JSON object");
    }
    if (absent(spec, "target_kind")) spec["target_kind"] = "agent";
    if (spec["target_kind"] == "agent" && absent(spec, "target_id")) spec["target_id"] = agent_id;
    if (absent(spec, "revision")) spec["revision"] = revision;
    if (absent(spec, "created_at")) spec["created_at"] = now.Format();
    if (absent(spec, "updated_at")) spec["updated_at"] = now.Format();
  }
  return base::Ok();
}

// ---- Schedule snapshots ----

std::string Broker::Impl::SendSchedules(AgentState& st) {
  std::lock_guard<std::mutex> send(st.send_mu);
  std::shared_ptr<Session> s;
  wire::ScheduleSnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.schedules) return "no schedules stored";
    if (stopping_) return "broker is stopping";
    if (!st.session) return "agent is not connected";
    if (st.session->muted) return "agent connection is muted";
    s = st.session;
    snapshot.Revision = st.schedules->Revision;
    snapshot.Schedules = st.schedules->Schedules;
  }
  wire::Envelope env = wire::NewEnvelope(wire::kTypeScheduleSnapshot, ids::New("c_"),
                                         RawJson(json::Marshal(snapshot)));
  const std::string what =
      "agent_id=" + Quote(s->agent_id) + " revision=" + std::to_string(snapshot.Revision);
  if (auto w = s->conn->WriteText(json::Marshal(env), kWriteTimeout); !w.ok()) {
    Log("schedule snapshot not sent " + what + ": " + w.error().Text());
    return "write to the agent failed: " + w.error().Text();
  }
  Log("schedule snapshot sent " + what);
  return {};
}

ServerResponse Broker::Impl::PostSchedules(const std::string& text) {
  SchedulesPost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidAgentId(body.AgentID)) return ErrorReply(400, "agent_id is missing or invalid");
  auto parsed = json::Parse(body.Schedules.empty() ? "null" : body.Schedules.text);
  if (!parsed.ok()) return ErrorReply(400, "schedules: " + parsed.error().Text());
  Json schedules = std::move(parsed).value();

  AgentState& st = Agent(body.AgentID);
  ScheduleSnapshotRecord rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return ErrorReply(503, "broker is stopping");
    uint64_t revision = body.Revision;
    if (revision == 0) {
      const uint64_t previous = st.schedules ? st.schedules->Revision : 0;
      if (previous == std::numeric_limits<uint64_t>::max()) {
        return ErrorReply(409, "the stored revision is the largest one; give a revision");
      }
      revision = previous + 1;
    }
    rec.StoredAt = Time::Now();
    if (auto c = CompleteSchedules(schedules, body.AgentID, revision, rec.StoredAt); !c.ok()) {
      return ErrorReply(400, c.error().Text());
    }
    rec.AgentID = body.AgentID;
    rec.Revision = revision;
    rec.Schedules = RawJson(json::Dump(schedules));
    st.schedules = rec;
    SaveSchedulesLocked(rec);
  }
  Log("schedules stored agent_id=" + Quote(rec.AgentID) + " revision=" +
      std::to_string(rec.Revision) + " schedules=" + std::to_string(schedules.size()));
  const std::string not_sent = SendSchedules(st);
  Json answer{{"agent_id", rec.AgentID},
              {"revision", rec.Revision},
              {"stored_at", rec.StoredAt.Format()},
              {"sent", not_sent.empty()}};
  if (!not_sent.empty()) answer["not_sent"] = not_sent;
  answer["schedules"] = std::move(schedules);
  return Reply(200, answer);
}

ServerResponse Broker::Impl::GetSchedules(const std::string& agent_id) {
  if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end() || !it->second->schedules) {
    return ErrorReply(404, "no schedules stored for " + Quote(agent_id));
  }
  return Reply(200, json::ToJson(*it->second->schedules));
}

// ---- Scheduled results ----

bool Broker::Impl::TakeScheduledEntryLocked(const ScheduledResultEntry& e) {
  AgentScheduledResults& results = scheduled_[e.AgentID];
  auto it = results.index.find(e.OccurrenceID);
  if (e.Repeat) {
    if (it == results.index.end()) return false;  // its first line was lost
    ScheduledResultSummary& s = results.list[it->second];
    ++s.repeats;
    if (e.Differs) ++s.differing_repeats;
    return true;
  }
  wire::ScheduledResult rec;
  if (!json::Unmarshal(e.Result.text, rec).ok() || rec.OccurrenceID != e.OccurrenceID ||
      !Invalid(rec).empty()) {
    return false;
  }
  std::string digest = base::Sha256Hex(json::Marshal(rec));
  if (it != results.index.end()) {  // two first lines: the earlier one stays
    ScheduledResultSummary& s = results.list[it->second];
    ++s.repeats;
    if (s.digest != digest) ++s.differing_repeats;
    return true;
  }
  Add(results, rec, std::move(digest), e.ReceivedAt);
  return true;
}

ServerResponse Broker::Impl::HandleScheduledResult(const ServerRequest& r) {
  const std::string agent = AgentFromPeer(r);
  if (agent.empty()) {
    Log("scheduled result refused remote=" + r.remote_address + ": no agent client certificate");
    return ErrorReply(401, "agent client certificate required");
  }
  if (r.method != "POST") return ErrorReply(405, "method not allowed");
  wire::ScheduledResult rec;
  std::string invalid;
  if (auto st = json::Unmarshal(r.body, rec, {.strict = true}); !st.ok()) {
    invalid = st.error().Text();
  } else {
    invalid = Invalid(rec);
  }
  if (!invalid.empty()) {
    Log("scheduled result refused agent_id=" + Quote(agent) + ": " + invalid);
    return ErrorReply(400, "invalid scheduled result: " + invalid);
  }

  const std::string who = "agent_id=" + Quote(agent) + " occurrence_id=" + Quote(rec.OccurrenceID);
  const std::string details = " schedule_id=" + Quote(rec.ScheduleID) +
                              " scheduled_for=" + rec.ScheduledFor.Format() +
                              " state=" + Quote(rec.State);
  std::lock_guard<std::mutex> lock(scheduled_mu_);
  const std::string mode = scheduled_mode_;
  if (mode == kScheduledModeFail) {
    Log("scheduled result not stored " + who + ": mode fail, answered 500");
    return ErrorReply(500, "scheduled result not stored (test mode fail)");
  }
  if (mode == kScheduledModeWrongId) {
    const std::string other = "occ_" + base::Sha256Hex(rec.OccurrenceID).substr(0, 32);
    Log("scheduled result not stored " + who +
        ": mode wrong-id, acknowledged occurrence_id=" + other);
    return Reply(200, Json{{"occurrence_id", other}});
  }

  AgentScheduledResults& results = scheduled_[agent];
  auto it = results.index.find(rec.OccurrenceID);
  ScheduledResultEntry e{agent, rec.OccurrenceID, Time::Now(), false, false, {}};
  std::string written = json::Marshal(rec);
  std::string digest = base::Sha256Hex(written);
  std::string outcome;
  if (it == results.index.end()) {
    e.Result = RawJson(std::move(written));
    if (auto st = AppendScheduledResultLocked(e); !st.ok()) {
      Log("warning: storing scheduled result " + who + " failed: " + st.error().Text());
      return ErrorReply(500, "scheduled result not stored");
    }
    Add(results, rec, std::move(digest), e.ReceivedAt);
    outcome = "scheduled result stored " + who + details;
  } else {
    ScheduledResultSummary& s = results.list[it->second];
    e.Repeat = true;
    e.Differs = s.digest != digest;
    // The result itself is stored; a repeat not written is only missing from the count.
    Persist("scheduled result repeat", AppendScheduledResultLocked(e));
    ++s.repeats;
    if (e.Differs) ++s.differing_repeats;
    outcome = "scheduled result repeat " + who + " repeats=" + std::to_string(s.repeats) +
              (e.Differs ? " (differs from the stored copy, which stays)" : "");
  }
  if (mode == kScheduledModeLoseAck) {
    Log(outcome + ": mode lose-ack, answered 500");
    return ErrorReply(500, "acknowledgement lost (test mode lose-ack)");
  }
  Log(outcome);
  return Reply(200, json::ToJson(wire::ScheduleAck{rec.OccurrenceID}));
}

ServerResponse Broker::Impl::ListScheduledResults(const std::string& agent_id) {
  if (!ValidAgentId(agent_id)) return ErrorReply(400, "agent_id is missing or invalid");
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(scheduled_mu_);
  auto it = scheduled_.find(agent_id);
  if (it == scheduled_.end()) return Reply(200, list);
  for (const ScheduledResultSummary& s : it->second.list) {
    Json item{{"occurrence_id", s.occurrence_id},
              {"schedule_id", s.schedule_id},
              {"revision", s.revision},
              {"scheduled_for", s.scheduled_for.Format()},
              {"state", s.state}};
    for (const auto& [key, value] : s.job.items()) item[key] = value;
    item["repeats"] = s.repeats;
    item["differing_repeats"] = s.differing_repeats;
    item["started_at"] = s.started_at.Format();
    item["completed_at"] = s.completed_at.Format();
    item["received_at"] = s.received_at.Format();
    list.push_back(std::move(item));
  }
  return Reply(200, list);
}

ServerResponse Broker::Impl::PostScheduledResultsMode(const std::string& text) {
  ModePost body;
  if (auto st = json::Unmarshal(text, body); !st.ok()) return ErrorReply(400, st.error().Text());
  if (!ValidScheduledResultsMode(body.Mode)) {
    return ErrorReply(400, "mode must be ok, wrong-id, fail or lose-ack");
  }
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(scheduled_mu_);
    previous = std::exchange(scheduled_mode_, body.Mode);
  }
  Log("scheduled results mode " + body.Mode + " (was " + previous + ")");
  return Reply(200, Json{{"mode", body.Mode}, {"previous", previous}});
}

}  // namespace zelkaro::devbroker
