#include "schedules.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "net/server.h"
#include "net/testing.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "policy/policy.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::agent {
namespace {

namespace fs = platform::fs;
namespace json = base::json;

base::Time At(std::string_view text) { return *base::Time::Parse(text); }

// A broker's scheduled-results endpoint over real TLS with a required client certificate. Each
// answer comes from the script (by call number, the last entry repeating).
class ResultsServer {
 public:
  enum class Answer { kAck, kWrongId, kFail };

  ResultsServer(const net::testing::TestCa& ca, std::vector<Answer> script)
      : script_(std::move(script)) {
    auto cert = ca.IssueServer().value();
    net::ServerOptions o;
    o.certificate_chain_pem = cert.cert_pem;
    o.private_key_pem = cert.key_pem;
    o.client_ca_pem = ca.ca_pem();
    o.client_cert_mode = net::ClientCertMode::kRequire;
    o.http_handler = [this](const net::ServerRequest& r) { return Handle(r); };
    server_ = net::Server::Start(std::move(o)).value();
    endpoint_ = {"wss://" + server_->Address() + "/v1/agent?x=1", "localhost"};
  }

  agentconfig::Endpoint endpoint() const { return endpoint_; }
  void Stop() { server_->Stop(); }  // connections to the port are refused from then on
  // The occurrence ids received, in order.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  net::ServerResponse Handle(const net::ServerRequest& r) {
    wire::ScheduledResult up;
    if (r.method != "POST" || r.target != "/v1/scheduled-results/agent" ||
        r.Header("Content-Type") != "application/json" || r.peer_certificate_der.empty() ||
        !json::Unmarshal(r.body, up).ok()) {
      return net::ServerResponse::Text(400, "bad request");
    }
    std::lock_guard<std::mutex> lock(mu_);
    const Answer a = script_[std::min(received_.size(), script_.size() - 1)];
    received_.push_back(up.OccurrenceID);
    switch (a) {
      case Answer::kAck:
        return net::ServerResponse::Json(200, R"({"occurrence_id":")" + up.OccurrenceID + "\"}");
      case Answer::kWrongId:
        return net::ServerResponse::Json(200, R"({"occurrence_id":"occ_other"})");
      case Answer::kFail:
        break;
    }
    return net::ServerResponse::Text(500, "lost");
  }

  std::vector<Answer> script_;
  std::unique_ptr<net::Server> server_;
  agentconfig::Endpoint endpoint_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::MakeTempDir("zk-scheduler-").value();
    saved_key_env_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
    ca_ = std::make_unique<net::testing::TestCa>(net::testing::TestCa::Create().value());
    auto client = ca_->IssueClient("agent-1").value();
    p_.cert_file = fs::Join(dir_, "cert.pem");
    p_.key_file = fs::Join(dir_, "agent.key");
    p_.ca_file = fs::Join(dir_, "root-ca.pem");
    ASSERT_TRUE(fs::WriteFile(p_.cert_file, client.cert_pem, fs::kPrivate).ok());
    ASSERT_TRUE(protectedsecret::Write(p_.key_file, client.key_pem).ok());
    ASSERT_TRUE(fs::WriteFile(p_.ca_file, ca_->ca_pem(), fs::kPrivate).ok());
    p_.store = scheduler::Store::Open(fs::Join(dir_, "schedules.db")).value();
    p_.agent_id = "agent-1";
    p_.upload_timeout = std::chrono::seconds(5);
  }
  void TearDown() override {
    p_.store.reset();
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_key_env_);
    (void)fs::RemoveAll(dir_);
  }

  // Results queued with due times in the reverse order of their ids.
  void Queue(const std::vector<std::string>& ids) {
    int minutes = static_cast<int>(ids.size());
    for (const auto& id : ids) {
      scheduler::Result r;
      r.OccurrenceID = id;
      r.ScheduleID = "s-1";
      r.Revision = 1;
      r.TargetKind = "agent";
      r.TargetID = "agent-1";
      r.ScheduledFor = At("2026-12-14T09:00:00Z").Add(std::chrono::minutes(minutes--));
      r.StartedAt = r.ScheduledFor;
      r.CompletedAt = r.ScheduledFor;
      r.State = "succeeded";
      r.Payload = json::RawJson(R"({"job_id":"sj_1","state":"succeeded"})");
      ASSERT_TRUE(p_.store->PutResult(r).ok());
    }
  }
  std::vector<std::string> Pending() {
    std::vector<std::string> ids;
    auto pending = p_.store->PendingResults(25);
    EXPECT_TRUE(pending.ok());
    for (const auto& r : *pending) ids.push_back(r.OccurrenceID);
    return ids;
  }

  std::string dir_, saved_key_env_;
  std::unique_ptr<net::testing::TestCa> ca_;
  SchedulerParams p_;
};

using Answer = ResultsServer::Answer;

TEST_F(SchedulerTest, UploadsInDueTimeOrderUntilOneIsNotAcknowledged) {
  Queue({"occ_a", "occ_b", "occ_c"});  // due: occ_c first, occ_a last
  ResultsServer broker(*ca_, {Answer::kAck, Answer::kWrongId, Answer::kAck});
  p_.endpoints = {broker.endpoint()};
  flushScheduledResults(p_);
  // The second answer names another occurrence: not acknowledged, and the pass stops there.
  EXPECT_EQ(broker.received(), (std::vector<std::string>{"occ_c", "occ_b"}));
  EXPECT_EQ(Pending(), (std::vector<std::string>{"occ_b", "occ_a"}));
  flushScheduledResults(p_);
  EXPECT_EQ(broker.received(), (std::vector<std::string>{"occ_c", "occ_b", "occ_b", "occ_a"}));
  EXPECT_TRUE(Pending().empty());
  flushScheduledResults(p_);  // nothing left to send
  EXPECT_EQ(broker.received().size(), 4u);
}

TEST_F(SchedulerTest, EndpointsAreTriedInOrderAndALostAcknowledgementIsResent) {
  Queue({"occ_a"});
  // The first endpoint refuses connections; the second stores the result but its answer is
  // lost, then acknowledges the repeat.
  ResultsServer gone(*ca_, {Answer::kAck});
  gone.Stop();
  ResultsServer broker(*ca_, {Answer::kFail, Answer::kAck});
  p_.endpoints = {gone.endpoint(), broker.endpoint()};
  flushScheduledResults(p_);
  EXPECT_EQ(Pending(), std::vector<std::string>{"occ_a"});
  flushScheduledResults(p_);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(broker.received(), (std::vector<std::string>{"occ_a", "occ_a"}));
  EXPECT_TRUE(gone.received().empty());
}

TEST_F(SchedulerTest, WithoutALoadableIdentityThePassIsSkipped) {
  Queue({"occ_a"});
  ResultsServer broker(*ca_, {Answer::kAck});
  p_.endpoints = {broker.endpoint()};
  const std::string ca_file = p_.ca_file;
  for (std::string bad_ca : {fs::Join(dir_, "missing.pem"), p_.cert_file + ".none"}) {
    p_.ca_file = bad_ca;
    flushScheduledResults(p_);
  }
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "empty.pem"), "no certificate", fs::kPrivate).ok());
  p_.ca_file = fs::Join(dir_, "empty.pem");
  flushScheduledResults(p_);
  p_.ca_file = ca_file;
  p_.key_file = fs::Join(dir_, "missing.key");
  flushScheduledResults(p_);
  EXPECT_TRUE(broker.received().empty());
  EXPECT_EQ(Pending(), std::vector<std::string>{"occ_a"});
}

TEST_F(SchedulerTest, AnOccurrenceRunsAsAPackageJobAndItsResultIsQueued) {
  auto config = std::make_shared<agentconfig::Config>();
  config->AgentID = "agent-1";
  p_.dispatch.config = config;
  p_.dispatch.policy =
      std::make_shared<const policy::Policy>(policy::DefaultPolicyForOS(platform::kOsName));
  p_.dispatch.ledger = ledger::Ledger::Open(fs::Join(dir_, "jobs.db")).value();
  p_.dispatch.executable_path = fs::Join(dir_, "zelkaro-agent");
  p_.dispatch.state_dir = fs::Join(dir_, "state");
  scheduler::Spec s;
  s.ID = "s-1";
  s.Revision = 2;
  s.TargetKind = "agent";
  s.TargetID = "agent-1";
  s.Package = "not-installed";
  s.PackageVersion = "1.2.3";
  s.Command = "check";
  s.Arguments = json::RawJson(R"({"deep":true})");
  s.CredentialID = "cred-1";
  s.ConfirmationGranted = true;
  s.Kind = "interval";
  s.EverySeconds = 3600;
  s.Enabled = true;
  s.CatchUp = "latest";
  s.CreatedAt = base::Time::Now().Add(-std::chrono::minutes(90));
  ASSERT_TRUE(p_.store->ReplaceTarget("agent", "agent-1", {s}).ok());

  // The request of an occurrence.
  scheduler::Occurrence occ{s, "occ_x", s.CreatedAt};
  const base::Time started = At("2026-12-14T09:00:00Z");
  wire::JobRequest req = scheduledJobRequest(occ, started);
  EXPECT_TRUE(req.JobID.starts_with("sj_"));
  EXPECT_TRUE(req.AuthorizationID.starts_with("sa_"));
  EXPECT_EQ(req.Profile, "package.invoke");
  EXPECT_EQ(req.TimeoutSeconds, 900);
  EXPECT_EQ(req.OutputLimitBytes, 8388608);
  EXPECT_EQ(req.NotBefore, At("2026-12-14T08:59:00Z"));
  EXPECT_EQ(req.ExpiresAt, At("2026-12-15T09:00:00Z"));
  EXPECT_EQ(std::tie(req.PackageName, req.PackageVersion, req.PackageCommand, req.ArgumentsJSON,
                     req.CredentialID),
            std::tie(s.Package, s.PackageVersion, s.Command, s.Arguments.text, s.CredentialID));
  EXPECT_TRUE(req.ConfirmationGranted);

  // A pass runs the due occurrence (the latest grid point) through the dispatcher; the failure
  // is its result, queued for upload with the whole job result as payload.
  runDueSchedules(p_);
  auto pending = p_.store->PendingResults(25).value();
  ASSERT_EQ(pending.size(), 1u);
  const scheduler::Result& r = pending[0];
  EXPECT_EQ(r.ScheduledFor, s.CreatedAt.Add(std::chrono::hours(1)));
  EXPECT_EQ(r.OccurrenceID, scheduler::OccurrenceID("s-1", 2, r.ScheduledFor));
  EXPECT_EQ(std::tie(r.ScheduleID, r.Revision, r.TargetKind, r.TargetID),
            std::tie(s.ID, s.Revision, s.TargetKind, s.TargetID));
  EXPECT_LE(r.StartedAt, r.CompletedAt);
  wire::JobResult job;
  ASSERT_TRUE(json::Unmarshal(r.Payload.text, job).ok()) << r.Payload.text;
  EXPECT_TRUE(job.JobID.starts_with("sj_")) << r.Payload.text;
  EXPECT_EQ(job.State, r.State);
  EXPECT_NE(r.State, "succeeded");
  // Claimed once: the next pass has nothing to run.
  runDueSchedules(p_);
  EXPECT_EQ(p_.store->PendingResults(25)->size(), 1u);
}

}  // namespace
}  // namespace zelkaro::agent
