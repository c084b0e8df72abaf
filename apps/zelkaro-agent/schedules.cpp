#include "schedules.h"

#include "agentidentity/agentidentity.h"
#include "base/strings.h"
#include "base/url.h"
#include "ids/ids.h"
#include "logrotate/log.h"
#include "net/https_client.h"
#include "platform/fs.h"

namespace zelkaro::agent {

namespace json = base::json;
using logrotate::Logf;

namespace {

constexpr int kUploadBatch = 25;
constexpr size_t kMaxAckBytes = 1048576;
constexpr const char* kResultsPath = "/v1/scheduled-results/agent";

// True when the endpoint acknowledged this occurrence.
bool Upload(const SchedulerParams& p, const net::TlsClientConfig& base_tls,
            const agentconfig::Endpoint& ep, const std::string& body,
            const std::string& occurrence_id) {
  auto url = base::HttpsUrlOnHost(ep.URL, kResultsPath);
  if (!url.ok()) return false;
  net::TlsClientConfig tls = base_tls;
  tls.server_name = ep.TLSServerName;
  net::HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body_ref = &body;
  req.timeout = p.upload_timeout;
  req.max_response_bytes = kMaxAckBytes;
  auto resp = net::HttpsDo(base::Context::Background(), tls, req);
  if (!resp.ok() || resp->status != 200 || resp->truncated) return false;
  wire::ScheduleAck ack;
  return json::Unmarshal(resp->body, ack).ok() && ack.OccurrenceID == occurrence_id;
}

}  // namespace

wire::JobRequest scheduledJobRequest(const scheduler::Occurrence& occ, base::Time started) {
  wire::JobRequest req;
  req.JobID = ids::New("sj_");
  req.AuthorizationID = ids::New("sa_");
  req.Profile = "package.invoke";
  req.TimeoutSeconds = 900;
  req.OutputLimitBytes = 8388608;
  req.NotBefore = started.Add(-std::chrono::seconds(60));
  req.ExpiresAt = started.Add(std::chrono::hours(24));
  req.PackageName = occ.spec.Package;
  req.PackageVersion = occ.spec.PackageVersion;
  req.PackageCommand = occ.spec.Command;
  req.ArgumentsJSON = occ.spec.Arguments.text;
  req.CredentialID = occ.spec.CredentialID;
  req.ConfirmationGranted = occ.spec.ConfirmationGranted;
  return req;
}

void runDueSchedules(const SchedulerParams& p) {
  auto due = p.store->ClaimDue(base::Time::Now(), "agent", p.agent_id);
  if (!due.ok()) {
    Logf("schedule claim failed: {}", due.error().Text());
    return;
  }
  for (const scheduler::Occurrence& occ : *due) {
    const base::Time started = base::Time::Now();
    // Not cancellable: an occurrence cut short by the end of the process keeps its claim and
    // runs again at the next start.
    const wire::JobRequest req = scheduledJobRequest(occ, started);
    DispatchOutcome out = handle(base::Context::Background(), p.dispatch, req);
    out.result.JobID = req.JobID;  // as a session answers a broker job
    scheduler::Result r;
    r.OccurrenceID = occ.OccurrenceID;
    r.ScheduleID = occ.spec.ID;
    r.Revision = occ.spec.Revision;
    r.TargetKind = "agent";
    r.TargetID = p.agent_id;
    r.ScheduledFor = occ.ScheduledFor;
    r.StartedAt = started;
    r.CompletedAt = base::Time::Now();
    r.State = out.result.State;
    r.Payload = json::RawJson(json::Marshal(out.result));
    auto stored = p.store->PutResult(std::move(r));
    if (!stored.ok()) {
      Logf("schedule result persist failed occurrence={}: {}", occ.OccurrenceID,
           stored.error().Text());
    } else {
      Logf("schedule completed schedule={} occurrence={} state={}", occ.spec.ID, occ.OccurrenceID,
           out.result.State);
    }
  }
}

void flushScheduledResults(const SchedulerParams& p) {
  auto pending = p.store->PendingResults(kUploadBatch);
  if (!pending.ok() || pending->empty()) return;
  auto pair = agentidentity::LoadPair(p.cert_file, p.key_file);
  if (!pair.ok()) return;
  auto ca = platform::fs::ReadFile(p.ca_file);
  if (!ca.ok() || net::CountPemCertificates(*ca) == 0) return;
  net::TlsClientConfig tls;
  tls.ca_pem = std::move(*ca);
  tls.client = std::move(*pair);
  for (const scheduler::Result& r : *pending) {
    wire::ScheduledResult up;
    up.OccurrenceID = r.OccurrenceID;
    up.ScheduleID = r.ScheduleID;
    up.Revision = r.Revision;
    up.ScheduledFor = r.ScheduledFor;
    up.StartedAt = r.StartedAt;
    up.CompletedAt = r.CompletedAt;
    up.State = r.State;
    up.Result = r.Payload;
    const std::string body = json::Marshal(up);
    bool acknowledged = false;
    for (const auto& ep : p.endpoints) {
      if (Upload(p, tls, ep, body, r.OccurrenceID)) {
        acknowledged = true;
        break;
      }
    }
    if (!acknowledged) return;  // the rest waits, in the same order
    (void)p.store->Acknowledge(r.OccurrenceID);
  }
}

void runLocalScheduler(const base::Context& ctx, const SchedulerParams& p) {
  // A ticker: passes start a period apart; after a pass longer than a period the next one starts
  // at once, and the ticks it overran are dropped.
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    runDueSchedules(p);
    flushScheduledResults(p);
    const auto now = std::chrono::steady_clock::now();
    next += p.period;
    if (next <= now) {
      next = now;
      continue;
    }
    if (!base::Sleep(ctx, next - now).ok()) return;
  }
}

}  // namespace zelkaro::agent
