#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "companion.h"
#include "official.h"
#include "pki/ed25519.h"
#include "pki/key.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "portableupdate/portableupdate.h"
#include "recovery.h"
#include "release_broker_testing.h"
#include "updater/testing.h"
#include "updater/update.h"

namespace zelkaro::recovery {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace json = base::json;
using base::Status;
using platform::ServiceStatus;

std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// The processes now running the executable named path.
int RunningFrom(const std::string& path) {
  int n = 0;
  auto names = fs::ListDir("/proc");
  if (!names.ok()) return 0;
  for (const auto& name : *names) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto exe = platform::ProcessExecutable(std::stoi(name));
    if (exe.ok() && (*exe == path || *exe == path + " (deleted)")) ++n;
  }
  return n;
}

// Ends every process still running a companion from under dir (left for the operator by a
// failed update).
void EndCompanionsUnder(const std::string& dir) {
  auto names = fs::ListDir("/proc");
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto exe = platform::ProcessExecutable(std::stoi(name));
    if (exe.ok() && exe->starts_with(dir)) (void)platform::KillProcess(std::stoi(name));
  }
}

class OfficialUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZELKARO_FAKE_COMPANION_MODE", "offline", 1);
    auto dir = fs::MakeTempDir("zk-official-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    root_ = fs::Join(dir_, "install");
    state_ = fs::Join(dir_, "state");
    ASSERT_TRUE(fs::MkdirAll(root_, fs::kPrivate).ok());
    ASSERT_TRUE(fs::MkdirAll(state_, fs::kPrivate).ok());
    // The companion stays offline (the broker here says when it is online) and idles.
    const std::string ca = fs::Join(dir_, "ca.pem");
    ASSERT_TRUE(fs::WriteFile(ca, broker_.client().tls.ca_pem, fs::kPrivate).ok());
    ::setenv("ZELKARO_FAKE_COMPANION_CA", ca.c_str(), 1);
    PutExecutable(agent_, Script("echo 0.9.0"));
    PutExecutable(watchdog_, Script("echo watchdog 0.9.0"));
    agent_signer_.WriteKey(fs::Join(root_, updater::kUpdateKeyFile));
    watchdog_signer_.WriteKey(fs::Join(root_, updater::kWatchdogKeyFile));
    services_.Add("zelkaroAgent", ServiceStatus{platform::kServiceRunning, 77, 0});

    config_.AgentID = "a_agent1";
    config_.Server.Address = "127.0.0.1";
    config_.Server.Port = 443;
    config_.Server.Path = "/v1/agent";
    env_.client = broker_.client();
    env_.broker_url = broker_.wss();
    env_.config = &config_;
    env_.root = root_;
    env_.state = state_;
    env_.services = &control_;
    env_.getenv = [](const std::string&) { return std::string(); };
    env_.companion_wait = 1500ms;
    env_.companion_poll = 50ms;
    env_.proof_wait = 600ms;
    env_.proof_poll = 50ms;
    env_.version_timeout = 10s;

    // The companion: the fake program, with its record signed by a key of the test.
    auto key = pki::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key.ok());
    companion_key_ = std::move(*key);
    env_.companion_key =
        pki::Ed25519PublicKeyPem(pki::Ed25519PublicKey(companion_key_).value()).value();
    PublishCompanion(fs::ReadFile(ZELKARO_FAKE_COMPANION).value());

    broker_.Answer("POST /v1/releases/recovery-session", 200, R"({"pellory_id":"pl_1"})");
    broker_.Answer("DELETE /v1/releases/recovery-session", 200, "{}");
    broker_.Answer("POST /v1/releases/results", 200, "{}");
    broker_.Answer("GET " + releaseBasePath(wire::kChannelWatchdog), 404, "none");
    ProveVersion("1.0.0");
  }
  void TearDown() override {
    EndCompanionsUnder(dir_);
    (void)fs::RemoveAll(dir_);
  }

  void PutExecutable(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(root_, name), text, fs::kPrivateExecutable).ok());
  }

  void PublishCompanion(const std::string& bytes) {
    portableupdate::Release r;
    r.Version = "2.0.1";
    r.Platform = platform::kOsName;
    r.Architecture = platform::kArchitecture;
    r.Filename = portableupdate::ExpectedFilenameFor(r.Version, r.Platform, r.Architecture);
    r.Size = static_cast<int64_t>(bytes.size());
    r.SHA256 = base::HexEncode(Sha(bytes));
    r.SignatureBase64 =
        base::Base64Encode(pki::Ed25519Sign(companion_key_, portableupdate::Canonical(r)).value());
    const std::string path =
        std::string(wire::kPathPellory) + r.Platform + "-" + r.Architecture + "/" + r.Filename;
    r.DownloadURL = path;
    r.SignatureURL = path + ".signature.json";
    broker_.File(path, bytes);
    broker_.File(path + ".signature.json", json::Marshal(r));
    companion_name_ = r.Filename;
    companion_record_ = json::Marshal(r);
    wire::RecoveryBootstrap b;
    b.BootstrapToken = "one-time-token";
    b.ExpiresAt = base::Time::Now().Add(std::chrono::minutes(10)).Format();
    b.Pellory.ReleaseID = "pr_1";
    b.Pellory.SourceCommit = std::string(40, 'c');
    b.Pellory.Version = r.Version;
    b.Pellory.Platform = r.Platform;
    b.Pellory.Architecture = r.Architecture;
    b.Pellory.Filename = r.Filename;
    b.Pellory.SHA256 = base::ToLower(r.SHA256);
    b.Pellory.Size = r.Size;
    b.Pellory.DownloadURL = r.DownloadURL;
    b.Pellory.SignatureURL = r.SignatureURL;
    broker_.Answer("POST /v1/releases/recovery-bootstrap", 200, json::Marshal(b));
  }

  static std::string Sha(const std::string& bytes) {
    auto d = base::Sha256(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }

  // Publishes a release of a channel holding one executable.
  wire::OfficialUpdateMetadata Publish(const std::string& channel, const std::string& version,
                                       const std::string& exe_name, const std::string& exe_text,
                                       const std::string& commit = std::string(40, 'a')) {
    const auto& signer = channel == wire::kChannelAgent ? agent_signer_ : watchdog_signer_;
    std::string zip = transfer::testing::MakeZip({{exe_name, exe_text}});
    auto signed_zip = signer.Sign(zip);
    wire::OfficialUpdateMetadata m;
    m.ReleaseID = channel == wire::kChannelAgent ? "rel_agent" : "rel_watchdog";
    m.Channel = channel;
    m.Version = version;
    m.SourceCommit = commit;
    m.Platform = platform::kOsName;
    m.Architecture = platform::kArchitecture;
    m.Filename = channel + "-" + version + ".zip";
    m.Size = static_cast<int64_t>(zip.size());
    m.SHA256 = signed_zip.sha256;
    m.SignatureBase64 = signed_zip.signature_base64;
    m.MinimumVersion = "0.1.0";
    m.DownloadURL = releaseBasePath(channel) + "/" + m.Filename;
    broker_.File(m.DownloadURL, zip);
    broker_.Answer("GET " + releaseBasePath(channel), 200, json::Marshal(m));
    return m;
  }

  // The broker's proof sees the agent at this version.
  void ProveVersion(const std::string& version) {
    wire::HealthProof p;
    p.ObservedAgentVersion = version;
    p.AgentOnline = p.ReadOnlySucceeded = p.WatchdogHealthy = true;
    broker_.Answer("POST /v1/releases/health-proof", 200, json::Marshal(p));
  }

  std::string Read(const std::string& path) {
    auto r = fs::ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }
  std::string AgentText() { return Read(fs::Join(root_, agent_)); }
  std::string WorkspaceBase() { return fs::Join(state_, "official-release-recovery"); }
  std::vector<std::string> Workspaces() {
    auto r = fs::ListDir(WorkspaceBase());
    return r.ok() ? *r : std::vector<std::string>{};
  }
  std::vector<std::string> Results() { return broker_.Received("POST /v1/releases/results"); }
  ServiceStatus AgentService() { return services_.Current("zelkaroAgent"); }

  std::string dir_, root_, state_;
  const std::string agent_ = "zelkaro-agent";
  const std::string watchdog_ = "zelkaro-watchdog";
  updater::testing::Signer agent_signer_, watchdog_signer_;
  pki::PrivateKey companion_key_;
  std::string companion_name_, companion_record_;
  platform::testing::FakeServices services_;
  updater::ServiceControl control_{services_.Factory(), [](std::chrono::milliseconds) {}};
  agentconfig::Config config_;
  testing::ReleaseBroker broker_;
  OfficialEnv env_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(OfficialUpdateTest, AnAgentUpdateWithTheCompanionStandingByThenTheProofAndTheCleanUp) {
  const std::string new_agent = Script("echo 1.0.0");
  auto release = Publish(wire::kChannelAgent, "1.0.0", agent_, new_agent);

  officialUpdatePass(ctx_, env_);

  EXPECT_EQ(AgentText(), new_agent);
  EXPECT_EQ(AgentService().state, platform::kServiceRunning);
  EXPECT_TRUE(installedAgentMatchesOfficial(state_, fs::Join(root_, agent_), release));
  EXPECT_FALSE(fs::Exists(fs::Join(state_, kOfficialAgentResultFile)));
  EXPECT_TRUE(Workspaces().empty());
  auto bootstrap = broker_.Received("POST /v1/releases/recovery-bootstrap");
  ASSERT_EQ(bootstrap.size(), 1u);
  EXPECT_EQ(bootstrap[0], std::string(R"({"architecture":"amd64","platform":")") +
                              platform::kOsName +
                              R"(","release_id":"rel_agent","version":"1.0.0"})");
  EXPECT_EQ(broker_.Received("DELETE /v1/releases/recovery-session"),
            std::vector<std::string>{R"({"pellory_id":"pl_1"})"});
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(Results()[0].find(R"("state":"succeeded")"), std::string::npos) << Results()[0];
  EXPECT_EQ(RunningFrom(fs::Join(WorkspaceBase(), "x")), 0);
  // Nothing is left under the state directory but the installed record.
  EXPECT_EQ(fs::ListDir(state_).value(),
            (std::vector<std::string>{kOfficialAgentReleaseFile, "official-release-recovery"}));

  // The agent is current: the next pass asks for the watchdog's release and nothing more.
  officialUpdatePass(ctx_, env_);
  EXPECT_EQ(broker_.Received("POST /v1/releases/recovery-bootstrap").size(), 1u);
  EXPECT_EQ(broker_.Received("GET " + releaseBasePath(wire::kChannelWatchdog)).size(), 1u);
}

TEST_F(OfficialUpdateTest, AFailedProofRollsBackAndKeepsTheCompanionAndTheTransaction) {
  const std::string old_agent = AgentText();
  Publish(wire::kChannelAgent, "1.0.0", agent_, Script("echo 1.0.0"));
  ProveVersion("0.9.0");

  officialUpdatePass(ctx_, env_);

  EXPECT_EQ(AgentText(), old_agent);
  EXPECT_EQ(AgentService().state, platform::kServiceRunning);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(Results()[0].find(R"("reason":"official Agent update failed: updated Agent did not )"
                              R"(pass Broker health proof before timeout")"),
            std::string::npos)
      << Results()[0];
  ASSERT_EQ(Workspaces().size(), 1u);
  const std::string ws = fs::Join(WorkspaceBase(), Workspaces()[0]);
  OfficialUpdateTransaction tx;
  ASSERT_TRUE(json::Unmarshal(Read(fs::Join(ws, kOfficialUpdateFile)), tx).ok());
  EXPECT_EQ(tx.ExecutableSHA256.size(), 64u);
  EXPECT_EQ(tx.PelloryID, "pl_1");
  EXPECT_EQ(RunningFrom(tx.Workspace.ExecutablePath), 1) << "the companion stays for the operator";
  EXPECT_TRUE(broker_.Received("DELETE /v1/releases/recovery-session").empty());

  // Later passes resume the retained transaction: the proof of the new version is awaited again.
  ProveVersion("1.0.0");
  officialUpdatePass(ctx_, env_);
  EXPECT_EQ(broker_.Received("POST /v1/releases/recovery-bootstrap").size(), 1u);
  EXPECT_TRUE(fs::Exists(fs::Join(ws, kOfficialUpdateFile)));
  EXPECT_EQ(AgentText(), old_agent);
}

TEST_F(OfficialUpdateTest, ACompanionThatNeverComesOnlineIsEndedAndTheAgentIsNotTouched) {
  const std::string old_agent = AgentText();
  Publish(wire::kChannelAgent, "1.0.0", agent_, Script("echo 1.0.0"));
  broker_.Answer("POST /v1/releases/recovery-session", 200, R"({"pellory_id":""})");

  officialUpdatePass(ctx_, env_);

  EXPECT_EQ(AgentText(), old_agent);
  EXPECT_EQ(services_.Count("stop zelkaroAgent") + services_.Count("start zelkaroAgent"), 0)
      << "the agent's service was not touched";
  EXPECT_TRUE(Workspaces().empty());
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(
      Results()[0].find(R"("reason":"temporary Pellory recovery session did not become online")"),
      std::string::npos);
  EXPECT_EQ(RunningFrom(fs::Join(WorkspaceBase(), "none")), 0);
  auto leftovers = fs::ListDir(state_).value();
  for (const auto& name : leftovers) EXPECT_FALSE(name.starts_with("official-release-download-"));
}

TEST_F(OfficialUpdateTest, AgentChecksThatEndBeforeTheApply) {
  auto release = Publish(wire::kChannelAgent, "1.0.0", agent_, Script("echo 1.0.0"));
  // Above the installed version's reach.
  release.MinimumVersion = "0.9.1";
  broker_.Answer("GET " + releaseBasePath(wire::kChannelAgent), 200, json::Marshal(release));
  auto below = checkOfficialAgentUpdate(ctx_, env_);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().Text(),
            R"(installed Agent "0.9.0" is below official release minimum 0.9.1)");
  // An agent that does not answer.
  PutExecutable(agent_, Script("exit 3"));
  below = checkOfficialAgentUpdate(ctx_, env_);
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().Text(), R"(installed Agent "" is below official release minimum 0.9.1)");
  // No official release: the sentinel, never logged.
  broker_.Answer("GET " + releaseBasePath(wire::kChannelAgent), 503, "later");
  auto none = checkOfficialAgentUpdate(ctx_, env_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(isNoOfficialUpdate(none.error()));
  EXPECT_TRUE(broker_.Received("POST /v1/releases/recovery-bootstrap").empty());
}

TEST_F(OfficialUpdateTest, TheAgentsVersionIsAskedWithoutTheServiceManagersEnvironmentAndBounded) {
  PutExecutable("v", Script("echo \"1.2.3${INVOCATION_ID}${NOTIFY_SOCKET}${ZELKARO_SERVICE}\""));
  PutExecutable("hang", Script("sleep 30"));
  PutExecutable("chatty", Script("head -c 100000 /dev/zero"));
  ::setenv("INVOCATION_ID", "x", 1);
  ::setenv("ZELKARO_SERVICE", "1", 1);
  EXPECT_EQ(executableVersion(fs::Join(root_, "v")), "1.2.3");
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("ZELKARO_SERVICE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(executableVersion(fs::Join(root_, "hang"), 300ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(executableVersion(fs::Join(root_, "chatty")), "");
  EXPECT_EQ(executableVersion(fs::Join(root_, "missing")), "");
}

// A completed transaction as the apply leaves it, with the new agent installed.
class OfficialResumeTest : public OfficialUpdateTest {
 protected:
  void SetUp() override {
    OfficialUpdateTest::SetUp();
    release_ = Publish(wire::kChannelAgent, "1.0.0", agent_, Script("echo 1.0.0"));
    PutExecutable(agent_, Script("echo 1.0.0"));
    MakeWorkspace();
  }
  // A workspace as the apply prepares it, and the transaction it records in it.
  void MakeWorkspace() {
    const std::string dl = fs::Join(dir_, "companion-download-" + std::to_string(++workspaces_));
    ASSERT_TRUE(fs::MkdirAll(dl, fs::kPrivate).ok());
    const std::string exe = fs::Join(dl, companion_name_);
    ASSERT_TRUE(
        fs::WriteFile(exe, fs::ReadFile(ZELKARO_FAKE_COMPANION).value(), fs::kPrivateExecutable)
            .ok());
    ASSERT_TRUE(fs::WriteFile(exe + ".signature.json", companion_record_, fs::kPrivate).ok());
    ASSERT_TRUE(fs::WriteFile(fs::Join(dl, "key.pem"), env_.companion_key, fs::kPrivate).ok());
    auto ws = recoveryworkspace::Prepare(WorkspaceBase(), root_, exe, exe + ".signature.json",
                                         fs::Join(dl, "key.pem"));
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    tx_.Release = release_;
    tx_.PelloryID = "pl_1";
    tx_.PID = 999999;
    tx_.Workspace = *ws;
    tx_.ExecutableSHA256 = fs::HashFile(fs::Join(root_, agent_)).value();
  }

  wire::OfficialUpdateMetadata release_;
  OfficialUpdateTransaction tx_;
  int workspaces_ = 0;
};

TEST_F(OfficialResumeTest, APendingResultResumesAtItsFirstUnsetFlag) {
  struct Case {
    bool revoked, authorized, completed;
    size_t deletes;
    bool workspace_removed;
  } cases[] = {
      {false, false, false, 1, true},
      {true, false, false, 0, true},
      {true, true, false, 0, true},
      {true, true, true, 0, false},  // completed: only the report and the deletion are left
  };
  for (const auto& c : cases) {
    MakeWorkspace();
    broker_.ClearReceived();
    PendingOfficialAgentResult p;
    p.Transaction = tx_;
    p.SessionRevoked = c.revoked;
    p.CleanupAuthorized = c.authorized;
    p.RecoveryCompleted = c.completed;
    ASSERT_TRUE(writeInstalledComponentRelease(state_, kOfficialAgentReleaseFile,
                                               fs::Join(root_, agent_), release_,
                                               tx_.ExecutableSHA256)
                    .ok());
    ASSERT_TRUE(writePendingOfficialAgentResult(state_, p).ok());
    officialUpdatePass(ctx_, env_);
    EXPECT_FALSE(fs::Exists(fs::Join(state_, kOfficialAgentResultFile)));
    EXPECT_EQ(broker_.Received("DELETE /v1/releases/recovery-session").size(), c.deletes);
    EXPECT_EQ(fs::Exists(tx_.Workspace.Path), !c.workspace_removed);
    ASSERT_EQ(Results().size(), 1u);
    EXPECT_NE(Results()[0].find(R"("state":"succeeded")"), std::string::npos);
    (void)fs::RemoveAll(tx_.Workspace.Path);
  }
}

TEST_F(OfficialResumeTest, InvalidPendingResultsAreNeitherWrittenNorActedOn) {
  PendingOfficialAgentResult p;
  p.Transaction = tx_;
  p.CleanupAuthorized = true;  // without session_revoked
  auto st = writePendingOfficialAgentResult(state_, p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid pending Agent release result");
  const std::string path = fs::Join(state_, kOfficialAgentResultFile);
  ASSERT_TRUE(fs::WriteFile(path, json::Marshal(p), fs::kPrivate).ok());
  auto [found, done] = completePendingOfficialAgentResult(ctx_, env_, broker_.base());
  EXPECT_TRUE(found);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Text(), "invalid pending Agent release result");
  EXPECT_TRUE(fs::Exists(path));
  EXPECT_TRUE(Results().empty());
}

TEST_F(OfficialResumeTest, ARetainedTransactionIsResumedOnlyAfterTheProofOfTheStagedExecutable) {
  ASSERT_TRUE(
      writeOfficialUpdateTransaction(fs::Join(tx_.Workspace.Path, kOfficialUpdateFile), tx_).ok());
  ProveVersion("0.9.0");
  auto [found, st] = resumeOfficialUpdate(ctx_, env_);
  EXPECT_TRUE(found);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "updated Agent did not pass Broker health proof before timeout");
  EXPECT_TRUE(fs::Exists(fs::Join(tx_.Workspace.Path, kOfficialUpdateFile)));

  ProveVersion("1.0.0");
  std::tie(found, st) = resumeOfficialUpdate(ctx_, env_);
  EXPECT_TRUE(found);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(fs::Exists(tx_.Workspace.Path));
  EXPECT_TRUE(installedAgentMatchesOfficial(state_, fs::Join(root_, agent_), release_));
}

TEST_F(OfficialResumeTest, ATransactionWithoutTheStagedDigestIsAbandoned) {
  tx_.ExecutableSHA256.clear();
  ASSERT_TRUE(
      writeOfficialUpdateTransaction(fs::Join(tx_.Workspace.Path, kOfficialUpdateFile), tx_).ok());
  auto [found, st] = resumeOfficialUpdate(ctx_, env_);
  EXPECT_TRUE(found);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "retained official update transaction without a staged executable was abandoned");
  EXPECT_FALSE(fs::Exists(tx_.Workspace.Path));
  EXPECT_EQ(broker_.Received("DELETE /v1/releases/recovery-session").size(), 1u);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(Results()[0].find(R"("state":"failed")"), std::string::npos);
  // Nothing is retained any more: the next resume finds nothing.
  EXPECT_FALSE(resumeOfficialUpdate(ctx_, env_).first);
  // A transaction that is invalid in another way still blocks.
  tx_.Workspace.ID = "rw_other";
  ASSERT_TRUE(fs::MkdirAll(fs::Join(WorkspaceBase(), "rw_x"), fs::kPrivate).ok());
  ASSERT_TRUE(writeOfficialUpdateTransaction(
                  fs::Join(fs::Join(WorkspaceBase(), "rw_x"), kOfficialUpdateFile), tx_)
                  .ok());
  std::tie(found, st) = resumeOfficialUpdate(ctx_, env_);
  EXPECT_TRUE(found);
  EXPECT_EQ(st.error().Text(), "retained official update transaction is invalid");
}

TEST_F(OfficialResumeTest, ACompanionIsEndedByItsIdOnlyWhileItRunsTheWorkspaceCopy) {
  auto other = platform::StartDetachedWithInput(
      ZELKARO_FAKE_COMPANION, {"-broker", "127.0.0.1:1", "-bootstrap-stdin"}, "token\n");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_FALSE(endCompanionProcess(*other, tx_.Workspace.ExecutablePath));
  EXPECT_EQ(RunningFrom(ZELKARO_FAKE_COMPANION), 1);
  std::string token = "token";
  auto own = launchRecoveryPellory(tx_.Workspace.ExecutablePath, broker_.base(), &config_, token);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(token.find("token"), std::string::npos) << "the token is wiped";
  EXPECT_TRUE(endCompanionProcess(*own, tx_.Workspace.ExecutablePath));
  (void)platform::KillProcess(*other);
}

// ---- the watchdog ----

class OfficialWatchdogTest : public OfficialUpdateTest {
 protected:
  void SetUp() override {
    OfficialUpdateTest::SetUp();
    // The agent is current.
    agent_release_ = Publish(wire::kChannelAgent, "1.0.0", agent_, Script("echo 1.0.0"));
    PutExecutable(agent_, Script("echo 1.0.0"));
    ASSERT_TRUE(writeInstalledComponentRelease(state_, kOfficialAgentReleaseFile,
                                               fs::Join(root_, agent_), agent_release_,
                                               fs::HashFile(fs::Join(root_, agent_)).value())
                    .ok());
    new_watchdog_ = Script("echo watchdog 0.9.0 new");
    release_ =
        Publish(wire::kChannelWatchdog, "0.9.0", watchdog_, new_watchdog_, std::string(40, 'A'));
  }
  // The broker has the agent replace the watchdog when a proof forces it.
  void ReplaceWatchdogOnForcedProof() {
    broker_.On("POST /v1/releases/health-proof", [this](const net::ServerRequest& r) {
      if (r.body.find(R"("force_watchdog_update":true)") != std::string::npos) {
        (void)fs::WriteFile(fs::Join(root_, watchdog_), new_watchdog_, fs::kPrivateExecutable);
      }
      wire::HealthProof p;
      p.ObservedAgentVersion = "1.0.0";
      p.AgentOnline = p.ReadOnlySucceeded = p.WatchdogHealthy = true;
      return net::ServerResponse::Json(200, json::Marshal(p));
    });
  }

  wire::OfficialUpdateMetadata agent_release_, release_;
  std::string new_watchdog_;
};

TEST_F(OfficialWatchdogTest, TheWatchdogIsReplacedWithAStandaloneRecoveryStandingBy) {
  ReplaceWatchdogOnForcedProof();
  officialUpdatePass(ctx_, env_);

  EXPECT_EQ(Read(fs::Join(root_, watchdog_)), new_watchdog_);
  EXPECT_TRUE(installedAgentWatchdogMatchesOfficial(state_, fs::Join(root_, watchdog_), release_));
  EXPECT_FALSE(fs::Exists(fs::Join(state_, kOfficialWatchdogResultFile)));
  EXPECT_FALSE(fs::Exists(fs::Join(state_, kOfficialWatchdogRecoveryFile)));
  EXPECT_TRUE(Workspaces().empty());
  EXPECT_EQ(broker_.Received("DELETE /v1/releases/recovery-session").size(), 1u);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(Results()[0].find(R"("channel":"agent-watchdog")"), std::string::npos);
  EXPECT_NE(Results()[0].find(R"("state":"succeeded")"), std::string::npos);

  // Current now: the next pass does nothing.
  officialUpdatePass(ctx_, env_);
  EXPECT_EQ(broker_.Received("POST /v1/releases/recovery-bootstrap").size(), 1u);
}

TEST_F(OfficialWatchdogTest, AProofWhileTheOldWatchdogIsInstalledKeepsTheRecoveryForTheNextPass) {
  auto st = reconcileOfficialAgentWatchdog(ctx_, env_, broker_.base(), agent_release_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "installed Agent executable does not match its signed release stage");
  auto recovery = loadOfficialWatchdogRecovery(state_);
  ASSERT_TRUE(recovery.ok()) << recovery.error().Text();
  EXPECT_EQ(RunningFrom(recovery->Workspace.ExecutablePath), 1);
  EXPECT_TRUE(loadPendingOfficialWatchdogResult(state_).ok());

  // The agent replaces the watchdog while the next pass awaits the forced proof.
  ReplaceWatchdogOnForcedProof();
  st = reconcileOfficialAgentWatchdog(ctx_, env_, broker_.base(), agent_release_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(RunningFrom(recovery->Workspace.ExecutablePath), 0);
  EXPECT_FALSE(fs::Exists(recovery->Workspace.Path));
  EXPECT_EQ(broker_.Received("POST /v1/releases/recovery-bootstrap").size(), 1u);
}

TEST_F(OfficialWatchdogTest, WatchdogReleaseChecks) {
  using M = wire::OfficialUpdateMetadata;
  struct Case {
    const char* name;
    std::function<void(M&)> change;
    std::string error;
  } cases[] = {
      {"another revision", [](M& m) { m.SourceCommit = std::string(40, 'b'); },
       "official Agent and Watchdog releases are not exact-source companions"},
      {"minimum above the running version", [](M& m) { m.MinimumVersion = "1.0.0"; },
       R"(installed Agent Watchdog "0.9.0" is below official release minimum 1.0.0)"},
  };
  for (const auto& c : cases) {
    M m = release_;
    c.change(m);
    broker_.Answer("GET " + releaseBasePath(wire::kChannelWatchdog), 200, json::Marshal(m));
    auto st = reconcileOfficialAgentWatchdog(ctx_, env_, broker_.base(), agent_release_);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(broker_.Received("POST /v1/releases/recovery-bootstrap").empty());
}

TEST_F(OfficialWatchdogTest, AFailedRecordWriteRevokesTheSessionAndEndsTheCompanion) {
  env_.establishOfficialWatchdogRecovery =
      [](const base::Context& ctx, const OfficialEnv& env, const std::string& base,
         const wire::OfficialUpdateMetadata& agent, const wire::OfficialUpdateMetadata& watchdog,
         const std::string& digest) {
        // A state directory whose recovery record cannot be written.
        OfficialEnv broken = env;
        (void)fs::MkdirAll(fs::Join(env.state, kOfficialWatchdogRecoveryFile), fs::kPrivate);
        (void)fs::WriteFile(fs::Join(fs::Join(env.state, kOfficialWatchdogRecoveryFile), "x"), "x",
                            fs::kPrivate);
        return startOfficialWatchdogRecovery(ctx, broken, base, agent, watchdog, digest);
      };
  auto st = reconcileOfficialAgentWatchdog(ctx_, env_, broker_.base(), agent_release_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(broker_.Received("DELETE /v1/releases/recovery-session").size(), 1u);
  EXPECT_TRUE(Workspaces().empty());
  EXPECT_FALSE(fs::Exists(fs::Join(state_, kOfficialWatchdogResultFile)));
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_NE(Results()[0].find(R"("state":"failed")"), std::string::npos);
}

}  // namespace
}  // namespace zelkaro::recovery
