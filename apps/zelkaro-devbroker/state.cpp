#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker_impl.h"
#include "platform/fs.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using base::Quote;
using detail::AgentRecord;
using detail::AgentState;
using detail::IssuedEntry;
using detail::JobEntry;
using detail::RequestRecord;
using detail::ResultEntry;
using detail::ScheduledResultEntry;
using detail::ScheduleSnapshotRecord;

std::string AgentFileName(const std::string& agent_id, const char* ext) {
  // Agent ids come from the network; the file name is derived from them, never made of them.
  return base::Sha256Hex(agent_id) + ext;
}

// A line of an append-only log.
template <class T>
std::string Line(const T& record) {
  return json::Marshal(record) + "\n";
}

}  // namespace

base::Status Broker::Impl::Load() {
  for (const auto* dir : {&requests_dir_, &agents_dir_, &results_dir_, &jobs_dir_, &schedules_dir_,
                          &scheduled_results_dir_}) {
    ZK_RETURN_IF_ERROR(fs::MkdirAll(*dir, fs::kPrivate));
  }
  ZK_RETURN_IF_ERROR(LoadReleases());
  {
    std::lock_guard<std::mutex> lock(scheduled_mu_);
    ForEachLine(scheduled_results_dir_, [&](const std::string& line, const std::string& file) {
      ScheduledResultEntry e;
      if (!json::Unmarshal(line, e).ok() || !ValidAgentId(e.AgentID) ||
          !TakeScheduledEntryLocked(e)) {
        Damaged(file);
      }
    });
  }
  std::lock_guard<std::mutex> lock(mu_);
  ForEachFile(requests_dir_, ".json", [&](const std::string& text, const std::string& file) {
    RequestRecord r;
    if (!json::Unmarshal(text, r).ok() || r.ID.empty()) return Damaged(file);
    requests_[r.ID] = std::move(r);
  });
  ForEachFile(agents_dir_, ".json", [&](const std::string& text, const std::string& file) {
    AgentRecord r;
    if (!json::Unmarshal(text, r).ok() || !ValidAgentId(r.AgentID)) return Damaged(file);
    AgentState& st = AgentLocked(r.AgentID);
    st.record = std::move(r);
    st.known = true;
  });
  ForEachLine(results_dir_, [&](const std::string& line, const std::string& file) {
    ResultEntry e;
    if (!json::Unmarshal(line, e).ok() || !ValidAgentId(e.AgentID)) return Damaged(file);
    result_by_correlation_.emplace(e.CorrelationID, e.Envelope.text);
    AgentLocked(e.AgentID).results.push_back(std::move(e));
  });
  ForEachLine(jobs_dir_, [&](const std::string& line, const std::string& file) {
    JobEntry e;
    if (!json::Unmarshal(line, e).ok() || !ValidAgentId(e.AgentID)) return Damaged(file);
    AgentLocked(e.AgentID).jobs.push_back(std::move(e));
  });
  ForEachFile(schedules_dir_, ".json", [&](const std::string& text, const std::string& file) {
    ScheduleSnapshotRecord r;
    if (!json::Unmarshal(text, r).ok() || !ValidAgentId(r.AgentID)) return Damaged(file);
    AgentLocked(r.AgentID).schedules = std::move(r);
  });
  return base::Ok();
}

void Broker::Impl::Damaged(const std::string& file) {
  Log("warning: skipping damaged record in " + file);
}

void Broker::Impl::ForEachFile(
    const std::string& dir, const char* ext,
    const std::function<void(const std::string&, const std::string&)>& fn) {
  auto names = fs::ListDir(dir);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (!base::EndsWith(name, ext)) continue;
    const std::string path = fs::Join(dir, name);
    auto text = fs::ReadFile(path);
    if (!text.ok()) {
      Log("warning: " + text.error().Text());
      continue;
    }
    fn(*text, path);
  }
}

void Broker::Impl::ForEachLine(
    const std::string& dir, const std::function<void(const std::string&, const std::string&)>& fn) {
  ForEachFile(dir, ".jsonl", [&](const std::string& text, const std::string& path) {
    for (const auto& line : base::Split(text, '\n')) {
      if (!base::TrimSpace(line).empty()) fn(line, path);
    }
  });
}

void Broker::Impl::Persist(const std::string& what, const base::Status& st) {
  if (!st.ok()) Log("warning: storing " + what + " failed: " + st.error().Text());
}

void Broker::Impl::SaveRequestLocked(const RequestRecord& r) {
  Persist("request " + r.ID, fs::ReplaceFile(fs::Join(requests_dir_, r.ID + ".json"),
                                             json::MarshalIndent(r, 2), fs::kPrivate));
}

void Broker::Impl::SaveAgentLocked(const AgentState& st) {
  const std::string path = fs::Join(agents_dir_, AgentFileName(st.record.AgentID, ".json"));
  Persist("agent " + Quote(st.record.AgentID),
          fs::ReplaceFile(path, json::MarshalIndent(st.record, 2), fs::kPrivate));
}

void Broker::Impl::AppendResultLocked(const ResultEntry& e) {
  const std::string path = fs::Join(results_dir_, AgentFileName(e.AgentID, ".jsonl"));
  Persist("result", fs::AppendFile(path, Line(e), fs::kPrivate));
}

void Broker::Impl::AppendJobLocked(const JobEntry& e) {
  const std::string path = fs::Join(jobs_dir_, AgentFileName(e.AgentID, ".jsonl"));
  Persist("job", fs::AppendFile(path, Line(e), fs::kPrivate));
}

void Broker::Impl::SaveSchedulesLocked(const ScheduleSnapshotRecord& r) {
  const std::string path = fs::Join(schedules_dir_, AgentFileName(r.AgentID, ".json"));
  Persist("schedules of " + Quote(r.AgentID),
          fs::ReplaceFile(path, json::MarshalIndent(r, 2), fs::kPrivate));
}

base::Status Broker::Impl::AppendScheduledResultLocked(const ScheduledResultEntry& e) {
  const std::string path = fs::Join(scheduled_results_dir_, AgentFileName(e.AgentID, ".jsonl"));
  return fs::AppendFile(path, Line(e), fs::kPrivate);
}

void Broker::Impl::AppendIssuedLocked(const IssuedEntry& e) {
  Persist("issued certificate", fs::AppendFile(issued_log_, Line(e), fs::kPrivate));
}

AgentState& Broker::Impl::AgentLocked(const std::string& id) {
  auto& slot = agents_[id];
  if (!slot) {
    slot = std::make_unique<AgentState>();
    slot->record.AgentID = id;
  }
  return *slot;
}

AgentState& Broker::Impl::Agent(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return AgentLocked(id);
}

}  // namespace zelkaro::devbroker
