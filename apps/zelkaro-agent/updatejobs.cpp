#include "updatejobs.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "logrotate/log.h"
#include "platform/fs.h"

namespace zelkaro::agent {

namespace fs = platform::fs;

namespace {

struct AuditLine {
  std::string DetailSHA256, Event, JobID, Timestamp;
  template <class V>
  void Fields(V& v) {
    v("detail_sha256", DetailSHA256);
    v("event", Event);
    v("job_id", JobID);
    v("timestamp", Timestamp);
  }
};

void Record(ledger::Ledger* ledger, const std::string& job_id, const wire::JobResult& r) {
  if (auto st = ledger->Complete(job_id, r.State, r); !st.ok()) {
    logrotate::Logf("warning: job result not recorded job_id={} state={}: {}", base::Quote(job_id),
                    base::Quote(r.State), st.error().Text());
  }
}

wire::JobResult Succeeded() {
  wire::JobResult r;
  r.State = wire::kStateSucceeded;
  r.ExitCode = 0;
  return r;
}

}  // namespace

void auditWatchdogRepair(const std::string& install_dir, const std::string& job_id,
                         const std::string& event, const std::string& detail) {
  AuditLine line{base::Sha256Hex(detail), event, job_id, base::Time::Now().Format()};
  (void)fs::AppendFile(fs::Join(install_dir, kWatchdogAuditLog), base::json::Marshal(line) + "\n",
                       fs::kPrivate);
}

UpdateJobOutcome AgentUpdateJob(const UpdateJobEnv& env, const wire::JobRequest& req) {
  std::string key = env.config->Update.PublicKeyFile;
  if (!std::filesystem::path(key).is_absolute()) key = fs::Join(fs::Dir(env.executable_path), key);
  auto staged =
      updater::Stage(env.executable_path, key, req.DataBase64, req.SHA256, req.SignatureBase64);
  if (!staged.ok()) {
    return {wire::FailureResult(wire::kStateFailed, "update_verify", staged.error().Text())};
  }
  // Recorded before anything starts: a delivery after the restart finds the job done.
  wire::JobResult done = Succeeded();
  Record(env.ledger, req.JobID, done);
  auto launch = env.launch ? env.launch : updater::Launch;
  if (auto st = launch(*staged, env.executable_path); !st.ok()) {
    wire::JobResult failed =
        wire::FailureResult(wire::kStateFailed, "update_launch", st.error().Text());
    Record(env.ledger, req.JobID, failed);
    return {failed, true, false};
  }
  logrotate::Logf("update process started job_id={} staged={}", base::Quote(req.JobID),
                  base::Quote(*staged));
  return {done, true, true};
}

UpdateJobOutcome WatchdogUpdateJob(const UpdateJobEnv& env, const wire::JobRequest& req) {
  const std::string install_dir = fs::Dir(env.executable_path);
  const std::string key = fs::Join(install_dir, updater::kWatchdogKeyFile);
  wire::JobResult r;
  auto staged = updater::StageWatchdog(env.executable_path, key, req.DataBase64, req.SHA256,
                                       req.SignatureBase64);
  if (!staged.ok()) {
    auditWatchdogRepair(install_dir, req.JobID, "verify_failed", staged.error().Text());
    r = wire::FailureResult(wire::kStateFailed, "watchdog_update_verify", staged.error().Text());
  } else {
    updater::ServiceControl services(env.connect_services);
    updater::WatchdogApplyOptions options = env.watchdog_options;
    options.agent_executable = fs::Base(env.executable_path);
    auto applied = updater::ApplyWatchdog(services, *staged, install_dir, options);
    (void)fs::RemoveAll(*staged);
    if (!applied.ok()) {
      r = wire::FailureResult(wire::kStateFailed, "watchdog_update_apply", applied.error().Text());
      auditWatchdogRepair(install_dir, req.JobID, "repair_failed_rolled_back",
                          applied.error().Text());
    } else {
      r = Succeeded();
      auditWatchdogRepair(install_dir, req.JobID, "repair_succeeded", req.SHA256);
    }
  }
  Record(env.ledger, req.JobID, r);
  return {r, true, false};
}

}  // namespace zelkaro::agent
