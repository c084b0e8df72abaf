#include "official.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "companion.h"
#include "logrotate/log.h"
#include "operatorauth/operatorauth.h"
#include "packagekit/manifest.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "portableupdate/portableupdate.h"
#include "recovery.h"
#include "updater/lifecycle.h"
#include "updater/update.h"
#include "updater/watchdog.h"

namespace zelkaro::recovery {

using base::Error;
using base::Result;
using base::Status;
using logrotate::Logf;
namespace fs = platform::fs;
namespace json = base::json;
using wire::OfficialUpdateMetadata;
using Clock = std::chrono::steady_clock;

namespace {

std::string agentExecutable(const OfficialEnv& env) {
  return fs::Join(env.root, kAgentExecutableName);
}

std::string watchdogExecutable(const OfficialEnv& env) {
  return fs::Join(env.root, updater::watchdogExecutableName(platform::kOsName));
}

std::string companionKey(const OfficialEnv& env) {
  return env.companion_key.empty() ? std::string(portableupdate::kPelloryUpdatePublicKey)
                                   : env.companion_key;
}

std::string runningWatchdogVersion(const OfficialEnv& env) {
  return env.running_watchdog_version.empty() ? kVersion : env.running_watchdog_version;
}

updater::ServiceControl& services(const OfficialEnv& env) {
  static updater::ServiceControl system;
  return env.services != nullptr ? *env.services : system;
}

std::function<std::string(const std::string&)> getenvOf(const OfficialEnv& env) {
  if (env.getenv) return env.getenv;
  return [](const std::string& name) { return platform::GetEnv(name); };
}

// The JSON text of a request body: keys in sorted order.
std::string sortedBody(const json::Json& body) { return json::Dump(json::SortedObject(body)); }

// Writes data whole or not at all: a temporary "<prefix><random>" beside dest (0600), flushed and
// renamed over dest; the temporary file is removed when anything fails.
Status commitStateFile(const std::string& dest, const std::string& prefix, std::string_view data) {
  const std::string tmp = fs::Join(fs::Dir(dest), prefix + base::HexEncode(base::RandomBytes(8)));
  Status st = fs::WriteFileSync(tmp, data, fs::kPrivate);
  if (st.ok()) st = fs::Rename(tmp, dest);
  if (fs::Exists(tmp)) (void)fs::Remove(tmp);
  return st;
}

template <class T>
Status commitRecord(const std::string& dest, const std::string& prefix, T& record) {
  return commitStateFile(dest, prefix, json::Marshal(record));
}

// Reads and decodes a record; kNotExist passes through.
template <class T>
Result<T> loadRecord(const std::string& path) {
  bool truncated = false;
  ZK_ASSIGN_OR_RETURN(std::string text, fs::ReadFilePrefix(path, kReleaseJSONLimit, &truncated));
  if (truncated) return Error(base::ErrorKind::kTooLarge, "state file too large: " + path);
  T record;
  ZK_RETURN_IF_ERROR(json::Unmarshal(text, record));
  return record;
}

// Removes a file; a missing one is fine.
Status removeIfExists(const std::string& path) {
  Status st = fs::Remove(path);
  if (!st.ok() && st.error().Is(base::ErrorKind::kNotExist)) return {};
  return st;
}

// The body of a JSON answer decoded into a record.
template <class T>
Result<T> decodeAnswer(const std::string& body) {
  T record;
  ZK_RETURN_IF_ERROR(json::Unmarshal(body, record));
  return record;
}

// GETs the current release of a channel; 404 and 503 mean there is none.
Result<OfficialUpdateMetadata> fetchRelease(const base::Context& ctx, const OfficialEnv& env,
                                            const std::string& base, const std::string& channel) {
  auto body = requestJSON(ctx, env.client, "GET", base + releaseBasePath(channel), "");
  if (!body.ok()) {
    int status = brokerHTTPStatus(body.error());
    if (status == 404 || status == 503) return errNoOfficialUpdate();
    return body.error();
  }
  return decodeAnswer<OfficialUpdateMetadata>(*body);
}

Result<wire::RecoveryBootstrap> requestBootstrap(const base::Context& ctx, const OfficialEnv& env,
                                                 const std::string& base,
                                                 const OfficialUpdateMetadata& agent_release) {
  json::Json body = json::Json::object();
  body["architecture"] = agent_release.Architecture;
  body["platform"] = agent_release.Platform;
  body["release_id"] = agent_release.ReleaseID;
  body["version"] = agent_release.Version;
  ZK_ASSIGN_OR_RETURN(
      std::string answer,
      requestJSON(ctx, env.client, "POST", base + wire::kPathRecoveryBootstrap, sortedBody(body)));
  auto decoded = decodeAnswer<wire::RecoveryBootstrap>(answer);
  base::Wipe(answer);
  return decoded;
}

// A temporary directory "<prefix><random>" in the state directory, removed with its content when
// the guard ends.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) (void)fs::RemoveAll(path);
  }
};

Result<std::string> makeStateTempDir(const std::string& state, const std::string& prefix) {
  ZK_RETURN_IF_ERROR(fs::MkdirAll(state, fs::kPrivate));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string dir = fs::Join(state, prefix + base::HexEncode(base::RandomBytes(8)));
    Status st = fs::Mkdir(dir, fs::kPrivate);
    if (st.ok()) return dir;
    if (!st.error().Is(base::ErrorKind::kExist)) return st.error();
  }
  return Error("temporary directory: no free name in " + state);
}

// The companion executable, its signed record and the companion release key in dir.
struct CompanionFiles {
  std::string executable, record, key;
};

Result<CompanionFiles> downloadCompanion(const base::Context& ctx, const OfficialEnv& env,
                                         const std::string& base, const std::string& dir,
                                         const wire::PelloryOffer& offer) {
  CompanionFiles f;
  f.executable = fs::Join(dir, offer.Filename);
  f.record = f.executable + ".signature.json";
  f.key = fs::Join(dir, kCompanionKeyFile);
  ZK_RETURN_IF_ERROR(
      downloadFile(ctx, env.client, base + offer.DownloadURL, f.executable, offer.Size));
  ZK_RETURN_IF_ERROR(
      downloadFileBounded(ctx, env.client, base + offer.SignatureURL, f.record, kMaxReleaseRecord));
  ZK_RETURN_IF_ERROR(fs::WriteFile(f.key, companionKey(env), fs::kPrivate));
  return f;
}

// Asks once a poll whether the companion came online, until the wait is over: its session id or
// empty.
std::string waitForCompanion(const base::Context& ctx, const OfficialEnv& env,
                             const std::string& base, const std::string& sha256) {
  json::Json body = json::Json::object();
  body["sha256"] = sha256;
  const std::string text = sortedBody(body);
  const auto deadline = Clock::now() + env.companion_wait;
  for (;;) {
    auto answer = requestJSON(ctx, env.client, "POST", base + wire::kPathRecoverySession, text);
    if (answer.ok()) {
      auto reply = decodeAnswer<wire::RecoverySessionReply>(*answer);
      if (reply.ok() && !reply->PelloryID.empty()) return reply->PelloryID;
    }
    if (Clock::now() >= deadline || ctx.WaitFor(env.companion_poll)) return "";
  }
}

Status revokeCompanionSession(const base::Context& ctx, const OfficialEnv& env,
                              const std::string& base, const std::string& pellory_id) {
  json::Json body = json::Json::object();
  body["pellory_id"] = pellory_id;
  auto r =
      requestJSON(ctx, env.client, "DELETE", base + wire::kPathRecoverySession, sortedBody(body));
  if (!r.ok()) return r.error();
  return {};
}

// Reads the archive, stages it with stage and wipes the bytes read.
template <class StageFn>
auto stageArchive(const std::string& archive, StageFn stage) -> decltype(stage(std::string())) {
  ZK_ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(archive));
  std::string encoded = base::Base64Encode(bytes);
  operatorauth::Clear(bytes);
  auto result = stage(encoded);
  operatorauth::Clear(encoded);
  return result;
}

Status validPendingAgentResult(const PendingOfficialAgentResult& p) {
  const auto& t = p.Transaction;
  if (t.Release.ReleaseID.empty() || t.PelloryID.empty() || t.Workspace.ID.empty() || t.PID <= 0 ||
      t.ExecutableSHA256.size() != 64 || (p.CleanupAuthorized && !p.SessionRevoked) ||
      (p.RecoveryCompleted && !p.CleanupAuthorized)) {
    return Error("invalid pending Agent release result");
  }
  return {};
}

// Whether the folder exists: a missing one is false, another inspection error is returned.
Result<bool> folderExists(const std::string& path) {
  auto info = fs::Lstat(path);
  if (info.ok()) return true;
  if (info.error().Is(base::ErrorKind::kNotExist)) return false;
  return info.error();
}

}  // namespace

// ---- the loop ----

void UpdateTrigger::Signal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_ = true;
  }
  cv_.notify_all();
}

bool UpdateTrigger::Wait(const base::Context& ctx, std::chrono::milliseconds pause) {
  auto id = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + pause;
  cv_.wait_until(lock, deadline, [&] { return queued_ || ctx.Done(); });
  bool signalled = queued_ && !ctx.Done();
  queued_ = false;
  lock.unlock();
  ctx.RemoveCallback(id);
  return signalled;
}

std::chrono::milliseconds officialUpdateDelay() {
  std::string b = base::RandomBytes(1);
  return std::chrono::seconds(240 + static_cast<uint8_t>(b[0]) % 240);
}

void officialUpdateLoop(const base::Context& ctx, const OfficialEnv& env, UpdateTrigger& trigger,
                        const std::function<std::chrono::milliseconds()>& delay) {
  while (!ctx.Done()) {
    officialUpdatePass(ctx, env);
    (void)trigger.Wait(ctx, delay ? delay() : officialUpdateDelay());
  }
}

void officialUpdatePass(const base::Context& ctx, const OfficialEnv& env) {
  if (auto base = brokerHTTPBase(env.broker_url); base.ok()) {
    auto [found, st] = completePendingOfficialAgentResult(ctx, env, *base);
    if (found) {
      if (!st.ok()) Logf("official Agent result retained: {}", st.error().Text());
      return;
    }
  }
  auto [found, st] = resumeOfficialUpdate(ctx, env);
  if (found) {
    if (!st.ok()) Logf("official Agent update recovery retained: {}", st.error().Text());
    return;
  }
  Status checked = checkOfficialAgentUpdate(ctx, env);
  if (!checked.ok() && !isNoOfficialUpdate(checked.error()) && !ctx.Done()) {
    Logf("official Agent update deferred: {}", checked.error().Text());
  }
}

// ---- the agent ----

Status checkOfficialAgentUpdate(const base::Context& ctx, const OfficialEnv& env) {
  ZK_ASSIGN_OR_RETURN(std::string base, brokerHTTPBase(env.broker_url));
  ZK_ASSIGN_OR_RETURN(OfficialUpdateMetadata release,
                      fetchRelease(ctx, env, base, wire::kChannelAgent));
  const std::string installed = executableVersion(agentExecutable(env), env.version_timeout);
  ZK_RETURN_IF_ERROR(validateOfficialUpdateMetadata(release, wire::kChannelAgent, platform::kOsName,
                                                    platform::kArchitecture,
                                                    releaseBasePath(wire::kChannelAgent)));
  if (installed == release.Version &&
      installedAgentMatchesOfficial(env.state, agentExecutable(env), release)) {
    return reconcileOfficialAgentWatchdog(ctx, env, base, release);
  }
  if (!installed.empty() && packagekit::CompareVersion(installed, release.MinimumVersion) >= 0) {
    return applyOfficialAgentUpdate(ctx, env, base, release);
  }
  return Error(fmt::format("installed Agent {} is below official release minimum {}",
                           base::Quote(installed), release.MinimumVersion));
}

Error officialAgentRollbackError(const Error& cause, const Status& stop, const Status& rollback,
                                 const Status& start) {
  std::string text = "official Agent update failed: " + cause.Text();
  if (!stop.ok()) text += "; stop before rollback failed: " + stop.error().Text();
  if (!rollback.ok()) text += "; rollback failed: " + rollback.error().Text();
  if (!start.ok()) text += "; rolled-back Agent restart failed: " + start.error().Text();
  return Error::WithCause(text, cause, base::ErrorKind::kGeneric);
}

Status applyOfficialAgentUpdate(const base::Context& ctx, const OfficialEnv& env,
                                const std::string& base, const OfficialUpdateMetadata& release) {
  // 1. The lifecycle transaction, held for the whole apply.
  ZK_ASSIGN_OR_RETURN(updater::Transaction transaction,
                      updater::BeginLifecycleTransaction(getenvOf(env)));
  updater::LifecycleTransaction* t = transaction.get();
  updater::ServiceControl& svc = services(env);

  // Clean-ups in the order they must run when the apply ends: staging folder, companion,
  // download folder, lifecycle transaction.
  TempDir download;
  std::string stage_dir;
  int companion_pid = 0;
  bool companion_online = false, retained = false, failed = true;
  recoveryworkspace::Workspace workspace;
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (!stage_dir.empty()) (void)fs::RemoveAll(stage_dir);
    if (companion_pid > 0 && !(companion_online && failed)) {
      (void)endCompanionProcess(companion_pid, workspace.ExecutablePath);
    }
    if (!workspace.Path.empty() && !retained) (void)fs::RemoveAll(workspace.Path);
    if (!download.path.empty()) (void)fs::RemoveAll(download.path);
    download.path.clear();
    if (t != nullptr) t->Close();
  }};

  auto report = [&](Error err) -> Status {
    (void)reportOfficialUpdate(ctx, env.client, base, release, wire::kStateFailed, err.Text());
    return err;
  };

  // 2-3. The companion offered for this release.
  auto bootstrap = requestBootstrap(ctx, env, base, release);
  if (!bootstrap.ok()) return report(bootstrap.error());
  std::string token = std::move(bootstrap->BootstrapToken);
  bootstrap->BootstrapToken.clear();
  struct WipeToken {
    std::string& token;
    ~WipeToken() { operatorauth::Clear(token); }
  } wipe_token{token};
  if (token.empty() || !validateRecoveryBootstrap(*bootstrap, release).ok()) {
    return report(Error("Broker returned invalid release recovery bootstrap"));
  }
  const wire::PelloryOffer offer = bootstrap->Pellory;

  // 4-6. Its files, downloaded beside the companion release key.
  auto dir = makeStateTempDir(env.state, "official-release-download-");
  if (!dir.ok()) return report(dir.error());
  download.path = *dir;
  auto files = downloadCompanion(ctx, env, base, download.path, offer);
  if (!files.ok()) return report(files.error());

  // 7-8. The workspace, and the companion started from it.
  auto prepared =
      recoveryworkspace::Prepare(officialRecoveryWorkspaceBase(env.state, env.root), env.root,
                                 files->executable, files->record, files->key);
  if (!prepared.ok()) return report(prepared.error());
  workspace = *prepared;
  auto pid = launchRecoveryPellory(workspace.ExecutablePath, base, env.config, token);
  if (!pid.ok()) return report(pid.error());
  companion_pid = *pid;

  // 9. Online at the broker.
  const std::string pellory_id = waitForCompanion(ctx, env, base, offer.SHA256);
  if (pellory_id.empty()) {
    return report(Error("temporary Pellory recovery session did not become online"));
  }
  companion_online = true;

  // 10. The transaction, retained from here on.
  OfficialUpdateTransaction tx;
  tx.Release = release;
  tx.PelloryID = pellory_id;
  tx.PID = companion_pid;
  tx.Workspace = workspace;
  const std::string tx_path = fs::Join(workspace.Path, kOfficialUpdateFile);
  if (auto st = writeOfficialUpdateTransaction(tx_path, tx); !st.ok()) return report(st.error());
  retained = true;

  // 11. The signed archive, staged.
  const std::string archive = fs::Join(download.path, release.Filename);
  if (auto st = downloadFile(ctx, env.client, base + release.DownloadURL, archive, release.Size);
      !st.ok()) {
    return report(st.error());
  }
  const std::string target = agentExecutable(env);
  auto staged = stageArchive(archive, [&](const std::string& encoded) {
    return updater::Stage(target, fs::Join(env.root, updater::kUpdateKeyFile), encoded,
                          release.SHA256, release.SignatureBase64);
  });
  if (!staged.ok()) return report(staged.error());
  stage_dir = fs::Dir(*staged);

  // 12-13. The staged executable's digest, in the transaction.
  auto digest = fileSHA256(*staged);
  if (!digest.ok() || digest->size() != 64) {
    return report(Error("signed Agent stage executable hash unavailable"));
  }
  tx.ExecutableSHA256 = *digest;
  if (auto st = writeOfficialUpdateTransaction(tx_path, tx); !st.ok()) return report(st.error());

  // 14-15. Stop, replace, start; any failure puts the previous agent back.
  if (auto st = recoveryServiceActionWithTransaction(t, svc, "stop"); !st.ok()) {
    return report(st.error());
  }
  updater::RollbackAction rollback;
  auto roll_back = [&](const Error& cause) -> Status {
    Status stop = recoveryServiceActionWithTransaction(t, svc, "stop");
    Status rolled = rollback ? rollback() : Status();
    Status start = recoveryServiceActionWithTransaction(t, svc, "start");
    return report(officialAgentRollbackError(cause, stop, rolled, start));
  };
  auto applied = updater::ApplyStagedWithRollback(*staged, target);
  if (!applied.ok()) return roll_back(applied.error());
  rollback = std::move(*applied);
  if (auto st = recoveryServiceActionWithTransaction(t, svc, "start"); !st.ok()) {
    return roll_back(st.error());
  }

  // 16. The broker's proof of the new agent.
  auto proof = waitForOfficialAgentProofWithWatchdogForce(ctx, env, base, release, false);
  if (!proof.ok()) return roll_back(proof.error());

  // 17-19. Recorded, then wound up.
  if (auto st = writeInstalledComponentRelease(env.state, kOfficialAgentReleaseFile, target,
                                               release, tx.ExecutableSHA256);
      !st.ok()) {
    return report(st.error());
  }
  PendingOfficialAgentResult pending;
  pending.Transaction = tx;
  if (auto st = writePendingOfficialAgentResult(env.state, pending); !st.ok()) {
    return report(st.error());
  }
  auto [found, completed] = completePendingOfficialAgentResult(ctx, env, base);
  (void)found;
  failed = !completed.ok();
  return completed;
}

Result<recoveryworkspace::CleanupProof> waitForOfficialAgentProofWithWatchdogForce(
    const base::Context& ctx, const OfficialEnv& env, const std::string& base,
    const OfficialUpdateMetadata& release, bool force_watchdog) {
  json::Json body = json::Json::object();
  body["architecture"] = platform::kArchitecture;
  body["force_watchdog_update"] = force_watchdog;
  body["platform"] = platform::kOsName;
  body["release_id"] = release.ReleaseID;
  body["version"] = release.Version;
  const std::string text = sortedBody(body);
  const auto deadline = Clock::now() + env.proof_wait;
  for (;;) {
    auto answer = requestJSON(ctx, env.client, "POST", base + wire::kPathHealthProof, text);
    if (answer.ok()) {
      auto proof = decodeAnswer<wire::HealthProof>(*answer);
      if (proof.ok() && proof->AgentOnline && proof->ReadOnlySucceeded && proof->WatchdogHealthy &&
          proof->ObservedAgentVersion == release.Version) {
        proof->ExpectedAgentVersion = release.Version;
        return *proof;
      }
    }
    if (ctx.Done() || Clock::now() >= deadline || ctx.WaitFor(env.proof_poll)) break;
  }
  if (auto err = ctx.Err()) return *err;
  return Error("updated Agent did not pass Broker health proof before timeout");
}

Status writeOfficialUpdateTransaction(const std::string& path,
                                      const OfficialUpdateTransaction& transaction) {
  OfficialUpdateTransaction t = transaction;
  return commitRecord(path, ".official-update-", t);
}

Status writePendingOfficialAgentResult(const std::string& state,
                                       const PendingOfficialAgentResult& pending) {
  ZK_RETURN_IF_ERROR(validPendingAgentResult(pending));
  PendingOfficialAgentResult p = pending;
  return commitRecord(fs::Join(state, kOfficialAgentResultFile), ".official-agent-result-", p);
}

Status writeInstalledComponentRelease(const std::string& state, const std::string& filename,
                                      const std::string& executable,
                                      const OfficialUpdateMetadata& release,
                                      const std::string& expected_executable_sha256) {
  ZK_RETURN_IF_ERROR(fs::MkdirAll(state, fs::kPrivate));
  auto digest = fileSHA256(executable);
  if (!digest.ok() || expected_executable_sha256.size() != 64 ||
      !base::EqualFold(*digest, expected_executable_sha256)) {
    return Error("installed Agent executable does not match its signed release stage");
  }
  InstalledAgentRelease record;
  record.ReleaseID = release.ReleaseID;
  record.SourceCommit = base::ToLower(base::TrimSpace(release.SourceCommit));
  record.Version = release.Version;
  record.ArchiveSHA256 = base::ToLower(base::TrimSpace(release.SHA256));
  record.ExecutableSHA256 = *digest;
  return commitRecord(fs::Join(state, filename), ".official-component-release-", record);
}

bool installedComponentMatchesOfficial(const std::string& record_path,
                                       const std::string& executable,
                                       const OfficialUpdateMetadata& release) {
  auto record = loadRecord<InstalledAgentRelease>(record_path);
  if (!record.ok()) return false;
  if (record->ReleaseID != release.ReleaseID || record->Version != release.Version ||
      !base::EqualFold(record->SourceCommit, release.SourceCommit) ||
      !base::EqualFold(record->ArchiveSHA256, release.SHA256) ||
      record->ExecutableSHA256.size() != 64) {
    return false;
  }
  auto digest = fileSHA256(executable);
  return digest.ok() && base::EqualFold(*digest, record->ExecutableSHA256);
}

bool installedAgentMatchesOfficial(const std::string& state, const std::string& executable,
                                   const OfficialUpdateMetadata& release) {
  return installedComponentMatchesOfficial(fs::Join(state, kOfficialAgentReleaseFile), executable,
                                           release);
}

bool installedAgentWatchdogMatchesOfficial(const std::string& state, const std::string& executable,
                                           const OfficialUpdateMetadata& release) {
  return installedComponentMatchesOfficial(fs::Join(state, kOfficialWatchdogReleaseFile),
                                           executable, release);
}

std::pair<bool, Status> completePendingOfficialAgentResult(const base::Context& ctx,
                                                           const OfficialEnv& env,
                                                           const std::string& base) {
  const std::string path = fs::Join(env.state, kOfficialAgentResultFile);
  bool truncated = false;
  auto text = fs::ReadFilePrefix(path, kReleaseJSONLimit, &truncated);
  if (!text.ok()) {
    if (text.error().Is(base::ErrorKind::kNotExist)) return {false, Status()};
    return {true, text.error()};
  }
  PendingOfficialAgentResult pending;
  if (truncated || !json::Unmarshal(*text, pending).ok() ||
      !validPendingAgentResult(pending).ok()) {
    return {true, Error("invalid pending Agent release result")};
  }
  const OfficialUpdateTransaction& tx = pending.Transaction;
  if (!installedAgentMatchesOfficial(env.state, agentExecutable(env), tx.Release)) {
    return {true, Error("pending Agent result does not match the exact installed release")};
  }
  if (!pending.RecoveryCompleted) {
    auto proof = waitForOfficialAgentProofWithWatchdogForce(ctx, env, base, tx.Release, false);
    if (!proof.ok()) return {true, proof.error()};
    if (!pending.SessionRevoked) {
      if (auto st = revokeCompanionSession(ctx, env, base, tx.PelloryID); !st.ok()) {
        return {true, st};
      }
      pending.SessionRevoked = true;
      if (auto st = writePendingOfficialAgentResult(env.state, pending); !st.ok()) {
        return {true, st};
      }
    }
    (void)endCompanionProcess(tx.PID, tx.Workspace.ExecutablePath);
    if (!pending.CleanupAuthorized) {
      pending.CleanupAuthorized = true;
      if (auto st = writePendingOfficialAgentResult(env.state, pending); !st.ok()) {
        return {true, st};
      }
    }
    auto exists = folderExists(tx.Workspace.Path);
    if (!exists.ok()) return {true, exists.error()};
    if (*exists) {
      if (auto st = recoveryworkspace::Cleanup(tx.Workspace, *proof); !st.ok()) return {true, st};
    }
    pending.RecoveryCompleted = true;
    if (auto st = writePendingOfficialAgentResult(env.state, pending); !st.ok()) {
      return {true, st};
    }
  }
  if (auto st = reportOfficialUpdate(ctx, env.client, base, tx.Release, wire::kStateSucceeded, "");
      !st.ok()) {
    return {true, st};
  }
  Logf("official Agent update succeeded release_id={} version={}",
       base::Quote(tx.Release.ReleaseID), base::Quote(tx.Release.Version));
  return {true, fs::Remove(path)};
}

std::pair<bool, Status> resumeOfficialUpdate(const base::Context& ctx, const OfficialEnv& env) {
  auto base = brokerHTTPBase(env.broker_url);
  if (!base.ok()) return {false, base.error()};
  const std::string workspaces = officialRecoveryWorkspaceBase(env.state, env.root);
  auto names = fs::ListDir(workspaces);
  if (!names.ok()) {
    if (names.error().Is(base::ErrorKind::kNotExist)) return {false, Status()};
    return {false, names.error()};
  }
  for (const std::string& name : *names) {
    if (!name.starts_with("rw_")) continue;
    const std::string folder = fs::Join(workspaces, name);
    auto info = fs::Lstat(folder);
    if (!info.ok() || !info->is_dir) continue;
    bool truncated = false;
    auto text =
        fs::ReadFilePrefix(fs::Join(folder, kOfficialUpdateFile), kReleaseJSONLimit, &truncated);
    if (!text.ok()) continue;
    // The first folder with a readable transaction decides.
    OfficialUpdateTransaction tx;
    if (truncated || !json::Unmarshal(*text, tx).ok() || tx.Workspace.ID != name ||
        tx.PelloryID.empty() || tx.Release.ReleaseID.empty() || tx.PID <= 0 ||
        tx.ExecutableSHA256.size() != 64) {
      // A transaction without the staged digest stopped before the agent was touched: it is
      // abandoned instead of blocking every later update.
      if (!tx.PelloryID.empty() && tx.Workspace.ID == name && tx.ExecutableSHA256.empty() &&
          !tx.Release.ReleaseID.empty()) {
        return {true, abandonOfficialUpdateTransaction(ctx, env, *base, tx)};
      }
      return {true, Error("retained official update transaction is invalid")};
    }
    auto proof = waitForOfficialAgentProofWithWatchdogForce(ctx, env, *base, tx.Release, false);
    if (!proof.ok()) return {true, proof.error()};
    if (auto st =
            writeInstalledComponentRelease(env.state, kOfficialAgentReleaseFile,
                                           agentExecutable(env), tx.Release, tx.ExecutableSHA256);
        !st.ok()) {
      return {true, st};
    }
    PendingOfficialAgentResult pending;
    pending.Transaction = tx;
    if (auto st = writePendingOfficialAgentResult(env.state, pending); !st.ok()) {
      return {true, st};
    }
    return {true, completePendingOfficialAgentResult(ctx, env, *base).second};
  }
  return {false, Status()};
}

Status abandonOfficialUpdateTransaction(const base::Context& ctx, const OfficialEnv& env,
                                        const std::string& base,
                                        const OfficialUpdateTransaction& tx) {
  Status revoked = revokeCompanionSession(ctx, env, base, tx.PelloryID);
  if (!revoked.ok() && brokerHTTPStatus(revoked.error()) != 404) return revoked;
  (void)endCompanionProcess(tx.PID, tx.Workspace.ExecutablePath);
  ZK_RETURN_IF_ERROR(recoveryworkspace::CleanupExplicitlyAbandoned(tx.Workspace));
  const Error abandoned(
      "retained official update transaction without a staged executable was abandoned");
  (void)reportOfficialUpdate(ctx, env.client, base, tx.Release, wire::kStateFailed,
                             abandoned.Text());
  return abandoned;
}

// ---- the watchdog ----

bool sameOfficialWatchdogResult(const OfficialUpdateMetadata& l, const OfficialUpdateMetadata& r) {
  return l.ReleaseID == r.ReleaseID && l.Channel == wire::kChannelWatchdog &&
         r.Channel == wire::kChannelWatchdog && l.Version == r.Version &&
         base::EqualFold(l.SourceCommit, r.SourceCommit) && l.Platform == r.Platform &&
         l.Architecture == r.Architecture && base::EqualFold(l.SHA256, r.SHA256);
}

Status reconcileOfficialAgentWatchdog(const base::Context& ctx, const OfficialEnv& env,
                                      const std::string& base,
                                      const OfficialUpdateMetadata& agent_release) {
  ZK_ASSIGN_OR_RETURN(OfficialUpdateMetadata release,
                      fetchRelease(ctx, env, base, wire::kChannelWatchdog));
  ZK_RETURN_IF_ERROR(validateOfficialUpdateMetadata(release, wire::kChannelWatchdog,
                                                    platform::kOsName, platform::kArchitecture,
                                                    releaseBasePath(wire::kChannelWatchdog)));
  if (!base::EqualFold(base::TrimSpace(release.SourceCommit),
                       base::TrimSpace(agent_release.SourceCommit))) {
    return Error("official Agent and Watchdog releases are not exact-source companions");
  }
  const std::string running = runningWatchdogVersion(env);
  const std::string installed = watchdogExecutable(env);
  if (release.Version == running &&
      installedAgentWatchdogMatchesOfficial(env.state, installed, release)) {
    return completePendingOfficialWatchdogResult(ctx, env, base, release);
  }
  auto pending = loadPendingOfficialWatchdogResult(env.state);
  if (pending.ok()) {
    if (!sameOfficialWatchdogResult(pending->Release, release)) {
      return Error("retained Watchdog update belongs to a different official release");
    }
    auto recovery = loadOfficialWatchdogRecovery(env.state);
    if (!recovery.ok() && recovery.error().Is(base::ErrorKind::kNotExist)) {
      ZK_RETURN_IF_ERROR(removeIfExists(fs::Join(env.state, kOfficialWatchdogResultFile)));
    } else {
      if (!recovery.ok()) return recovery.error();
      if (!sameOfficialWatchdogResult(recovery->Release, release) ||
          !base::EqualFold(recovery->ExecutableSHA256, pending->ExecutableSHA256)) {
        return Error("retained Watchdog recovery does not match its pending signed executable");
      }
      auto digest = fileSHA256(installed);
      if (!digest.ok() || !base::EqualFold(*digest, pending->ExecutableSHA256)) {
        auto proof =
            waitForOfficialAgentProofWithWatchdogForce(ctx, env, base, agent_release, true);
        if (!proof.ok()) {
          return Error::WithCause(
              "standalone Watchdog update retry failed; temporary Pellory recovery retained: " +
                  proof.error().Text(),
              proof.error());
        }
      }
      return completePendingOfficialWatchdogResult(ctx, env, base, release);
    }
  } else if (!pending.error().Is(base::ErrorKind::kNotExist)) {
    return pending.error();
  }
  if (packagekit::CompareVersion(running, release.MinimumVersion) < 0) {
    return Error(fmt::format("installed Agent Watchdog {} is below official release minimum {}",
                             base::Quote(running), release.MinimumVersion));
  }
  ZK_ASSIGN_OR_RETURN(std::string digest,
                      stageOfficialWatchdogExecutableHash(ctx, env, base, release));
  ZK_RETURN_IF_ERROR(writePendingOfficialWatchdogResult(env.state, release, digest));
  auto establish = env.establishOfficialWatchdogRecovery ? env.establishOfficialWatchdogRecovery
                                                         : startOfficialWatchdogRecovery;
  auto recovery = establish(ctx, env, base, agent_release, release, digest);
  if (!recovery.ok()) {
    (void)removeIfExists(fs::Join(env.state, kOfficialWatchdogResultFile));
    (void)reportOfficialUpdate(ctx, env.client, base, release, wire::kStateFailed,
                               recovery.error().Text());
    return recovery.error();
  }
  auto proof = waitForOfficialAgentProofWithWatchdogForce(ctx, env, base, agent_release, true);
  if (!proof.ok()) {
    return Error::WithCause(
        "standalone Watchdog update failed; temporary Pellory recovery retained: " +
            proof.error().Text(),
        proof.error());
  }
  return completePendingOfficialWatchdogResult(ctx, env, base, release);
}

Result<std::string> stageOfficialWatchdogExecutableHash(const base::Context& ctx,
                                                        const OfficialEnv& env,
                                                        const std::string& base,
                                                        const OfficialUpdateMetadata& release) {
  TempDir download;
  ZK_ASSIGN_OR_RETURN(download.path, makeStateTempDir(env.state, "official-watchdog-download-"));
  const std::string archive = fs::Join(download.path, release.Filename);
  ZK_RETURN_IF_ERROR(
      downloadFile(ctx, env.client, base + release.DownloadURL, archive, release.Size));
  ZK_ASSIGN_OR_RETURN(std::string stage_dir, stageArchive(archive, [&](const std::string& encoded) {
                        return updater::StageWatchdog(
                            agentExecutable(env), fs::Join(env.root, updater::kWatchdogKeyFile),
                            encoded, release.SHA256, release.SignatureBase64);
                      }));
  auto digest = fileSHA256(fs::Join(stage_dir, updater::watchdogExecutableName(platform::kOsName)));
  (void)fs::RemoveAll(stage_dir);
  return digest;
}

Result<PendingOfficialWatchdogResult> loadPendingOfficialWatchdogResult(const std::string& state) {
  auto pending =
      loadRecord<PendingOfficialWatchdogResult>(fs::Join(state, kOfficialWatchdogResultFile));
  if (!pending.ok()) {
    if (pending.error().Is(base::ErrorKind::kNotExist)) return pending.error();
    return Error("invalid pending Watchdog release result");
  }
  if (pending->Release.ReleaseID.empty() || pending->ExecutableSHA256.size() != 64) {
    return Error("invalid pending Watchdog release result");
  }
  return pending;
}

Status writePendingOfficialWatchdogState(const std::string& state,
                                         const PendingOfficialWatchdogResult& pending) {
  PendingOfficialWatchdogResult p = pending;
  return commitRecord(fs::Join(state, kOfficialWatchdogResultFile), ".official-watchdog-result-",
                      p);
}

Status writePendingOfficialWatchdogResult(const std::string& state,
                                          const OfficialUpdateMetadata& release,
                                          const std::string& executable_sha256) {
  if (state.empty() || release.ReleaseID.empty() || release.Channel != wire::kChannelWatchdog ||
      release.Version.empty() ||
      !isHexOfLength(base::ToLower(base::TrimSpace(release.SourceCommit)), 40) ||
      executable_sha256.size() != 64) {
    return Error("invalid pending Watchdog release result");
  }
  ZK_RETURN_IF_ERROR(fs::MkdirAll(state, fs::kPrivate));
  const std::string path = fs::Join(state, kOfficialWatchdogResultFile);
  auto existing = loadRecord<PendingOfficialWatchdogResult>(path);
  if (existing.ok()) {
    if (sameOfficialWatchdogResult(existing->Release, release) &&
        base::EqualFold(existing->ExecutableSHA256, executable_sha256)) {
      return {};
    }
    return Error("a different pending Watchdog release result is already retained");
  }
  if (!existing.error().Is(base::ErrorKind::kNotExist)) {
    if (existing.error().Is(base::ErrorKind::kInvalidInput)) {
      return Error("a different pending Watchdog release result is already retained");
    }
    return existing.error();
  }
  PendingOfficialWatchdogResult p;
  p.Release = release;
  p.ExecutableSHA256 = base::ToLower(executable_sha256);
  return writePendingOfficialWatchdogState(state, p);
}

Status completePendingOfficialWatchdogResult(const base::Context& ctx, const OfficialEnv& env,
                                             const std::string& base,
                                             const OfficialUpdateMetadata& official) {
  const std::string path = fs::Join(env.state, kOfficialWatchdogResultFile);
  auto pending = loadRecord<PendingOfficialWatchdogResult>(path);
  if (!pending.ok()) {
    if (pending.error().Is(base::ErrorKind::kNotExist)) return errNoOfficialUpdate();
    if (!pending.error().Is(base::ErrorKind::kInvalidInput)) return pending.error();
  }
  if (!pending.ok() || !sameOfficialWatchdogResult(pending->Release, official) ||
      pending->ExecutableSHA256.size() != 64) {
    return Error("pending Watchdog release result does not match the current official release");
  }
  ZK_RETURN_IF_ERROR(writeInstalledComponentRelease(env.state, kOfficialWatchdogReleaseFile,
                                                    watchdogExecutable(env), pending->Release,
                                                    pending->ExecutableSHA256));
  if (!pending->RecoveryCompleted) {
    ZK_RETURN_IF_ERROR(completeOfficialWatchdogRecovery(ctx, env, base, pending->Release,
                                                        pending->ExecutableSHA256));
    pending->RecoveryCompleted = true;
    ZK_RETURN_IF_ERROR(writePendingOfficialWatchdogState(env.state, *pending));
  }
  ZK_RETURN_IF_ERROR(
      reportOfficialUpdate(ctx, env.client, base, pending->Release, wire::kStateSucceeded, ""));
  Logf("official Watchdog update succeeded release_id={} version={}",
       base::Quote(pending->Release.ReleaseID), base::Quote(pending->Release.Version));
  ZK_RETURN_IF_ERROR(removeIfExists(fs::Join(env.state, kOfficialWatchdogRecoveryFile)));
  return fs::Remove(path);
}

namespace {

Status validWatchdogRecovery(const OfficialWatchdogRecovery& r) {
  if (r.PelloryID.empty() || r.Workspace.ID.empty() || r.Release.ReleaseID.empty() ||
      r.AgentRelease.ReleaseID.empty() || r.PID <= 0 || r.ExecutableSHA256.size() != 64 ||
      (r.CleanupAuthorized && !r.SessionRevoked) || (r.CleanupCompleted && !r.CleanupAuthorized)) {
    return Error("invalid standalone Watchdog recovery transaction");
  }
  return {};
}

}  // namespace

Status writeOfficialWatchdogRecovery(const std::string& state,
                                     const OfficialWatchdogRecovery& recovery) {
  ZK_RETURN_IF_ERROR(validWatchdogRecovery(recovery));
  OfficialWatchdogRecovery r = recovery;
  return commitRecord(fs::Join(state, kOfficialWatchdogRecoveryFile),
                      ".official-watchdog-recovery-", r);
}

Result<OfficialWatchdogRecovery> loadOfficialWatchdogRecovery(const std::string& state) {
  auto r = loadRecord<OfficialWatchdogRecovery>(fs::Join(state, kOfficialWatchdogRecoveryFile));
  if (!r.ok()) {
    if (r.error().Is(base::ErrorKind::kNotExist)) return r.error();
    return Error("invalid retained standalone Watchdog recovery transaction");
  }
  if (!validWatchdogRecovery(*r).ok()) {
    return Error("invalid retained standalone Watchdog recovery transaction");
  }
  return r;
}

Result<OfficialWatchdogRecovery> startOfficialWatchdogRecovery(
    const base::Context& ctx, const OfficialEnv& env, const std::string& base,
    const OfficialUpdateMetadata& agent_release, const OfficialUpdateMetadata& watchdog_release,
    const std::string& executable_sha256) {
  if (env.config == nullptr || executable_sha256.empty()) {
    return Error("standalone Watchdog recovery input is incomplete");
  }
  ZK_ASSIGN_OR_RETURN(wire::RecoveryBootstrap bootstrap,
                      requestBootstrap(ctx, env, base, agent_release));
  std::string token = std::move(bootstrap.BootstrapToken);
  bootstrap.BootstrapToken.clear();
  struct WipeToken {
    std::string& token;
    ~WipeToken() { operatorauth::Clear(token); }
  } wipe_token{token};
  if (token.empty() || !validateRecoveryBootstrap(bootstrap, agent_release).ok()) {
    return Error("Broker returned invalid standalone Watchdog recovery bootstrap");
  }
  TempDir download;
  ZK_ASSIGN_OR_RETURN(download.path,
                      makeStateTempDir(env.state, "official-watchdog-recovery-download-"));
  ZK_ASSIGN_OR_RETURN(CompanionFiles files,
                      downloadCompanion(ctx, env, base, download.path, bootstrap.Pellory));
  ZK_ASSIGN_OR_RETURN(
      recoveryworkspace::Workspace workspace,
      recoveryworkspace::Prepare(officialRecoveryWorkspaceBase(env.state, env.root), env.root,
                                 files.executable, files.record, files.key));
  auto pid = launchRecoveryPellory(workspace.ExecutablePath, base, env.config, token);
  if (!pid.ok()) {
    (void)recoveryworkspace::CleanupExplicitlyAbandoned(workspace);
    return pid.error();
  }
  const std::string pellory_id = waitForCompanion(ctx, env, base, bootstrap.Pellory.SHA256);
  if (pellory_id.empty()) {
    (void)endCompanionProcess(*pid, workspace.ExecutablePath);
    (void)recoveryworkspace::CleanupExplicitlyAbandoned(workspace);
    return Error(
        "temporary Pellory recovery session did not become online before Watchdog replacement");
  }
  OfficialWatchdogRecovery recovery;
  recovery.Release = watchdog_release;
  recovery.AgentRelease = agent_release;
  recovery.ExecutableSHA256 = base::ToLower(executable_sha256);
  recovery.PelloryID = pellory_id;
  recovery.PID = *pid;
  recovery.Workspace = workspace;
  if (auto st = writeOfficialWatchdogRecovery(env.state, recovery); !st.ok()) {
    (void)revokeCompanionSession(ctx, env, base, pellory_id);
    (void)endCompanionProcess(*pid, workspace.ExecutablePath);
    (void)recoveryworkspace::CleanupExplicitlyAbandoned(workspace);
    return st.error();
  }
  return recovery;
}

Status completeOfficialWatchdogRecovery(const base::Context& ctx, const OfficialEnv& env,
                                        const std::string& base,
                                        const OfficialUpdateMetadata& release,
                                        const std::string& executable_sha256) {
  ZK_ASSIGN_OR_RETURN(OfficialWatchdogRecovery r, loadOfficialWatchdogRecovery(env.state));
  if (!sameOfficialWatchdogResult(r.Release, release) ||
      !base::EqualFold(r.ExecutableSHA256, executable_sha256) || r.PelloryID.empty() ||
      r.AgentRelease.ReleaseID.empty() || r.PID <= 0) {
    return Error(
        "standalone Watchdog recovery transaction does not match the exact official release");
  }
  if (r.CleanupCompleted) return {};
  ZK_ASSIGN_OR_RETURN(
      recoveryworkspace::CleanupProof proof,
      waitForOfficialAgentProofWithWatchdogForce(ctx, env, base, r.AgentRelease, false));
  if (!r.SessionRevoked) {
    ZK_RETURN_IF_ERROR(revokeCompanionSession(ctx, env, base, r.PelloryID));
    r.SessionRevoked = true;
    ZK_RETURN_IF_ERROR(writeOfficialWatchdogRecovery(env.state, r));
  }
  (void)endCompanionProcess(r.PID, r.Workspace.ExecutablePath);
  if (!r.CleanupAuthorized) {
    r.CleanupAuthorized = true;
    ZK_RETURN_IF_ERROR(writeOfficialWatchdogRecovery(env.state, r));
  }
  ZK_ASSIGN_OR_RETURN(bool exists, folderExists(r.Workspace.Path));
  if (exists) ZK_RETURN_IF_ERROR(recoveryworkspace::Cleanup(r.Workspace, proof));
  r.CleanupCompleted = true;
  return writeOfficialWatchdogRecovery(env.state, r);
}

}  // namespace zelkaro::recovery
