#include "dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "agent.h"
#include "base/encoding.h"
#include "base/json.h"
#include "credentialcrypto/credentialcrypto.h"
#include "logrotate/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "platform/testing/os.h"
#include "updater/testing.h"

namespace zelkaro::agent {
namespace {
namespace fs = platform::fs;
using namespace std::chrono_literals;
using platform::testing::kPosix;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-dispatch-");
    ledger_ = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::Open(dir_ + "/jobs.db")));
    env_.ledger = ledger_;
    env_.policy = std::make_shared<const policy::Policy>(policy::DefaultPolicyForOS("linux"));
    auto cfg = std::make_shared<agentconfig::Config>();
    cfg->AgentID = "a_test";
    env_.config = cfg;
    env_.state_dir = dir_;
    env_.connect_services = services_.Factory();
    env_.restart = livecap::RestartFunctions{[] { return base::Ok(); },
                                             [this](const std::string&) {
                                               ++restarts_;
                                               return base::Ok();
                                             }};
  }
  void TearDown() override {
    (void)ledger_->Close();
    (void)fs::RemoveAll(dir_);
  }
  wire::JobRequest Request(const std::string& id, const std::string& profile) {
    wire::JobRequest r;
    r.JobID = id;
    r.AuthorizationID = "auth-" + id;
    r.Profile = profile;
    r.NotBefore = base::Time::Now().Add(-60s);
    r.ExpiresAt = base::Time::Now().Add(600s);
    r.TimeoutSeconds = 30;
    return r;
  }
  wire::JobResult Handle(const wire::JobRequest& r) {
    return handle(base::Context::Background(), env_, r).result;
  }
  std::string StoredState(const std::string& id) { return ledger_->Reserve(id, "x")->record.State; }

  std::string dir_;
  std::shared_ptr<ledger::Ledger> ledger_;
  platform::testing::FakeServices services_;
  std::atomic<int> restarts_{0};
  DispatchEnv env_;
};

TEST_F(DispatchTest, RepeatedDeliveriesAreAnsweredFromTheLedger) {
  // The interpreter is the test child: it prints its arguments and the script it was given.
  policy::Policy p = policy::DefaultPolicyForOS("windows");
  p.Profiles.PowerShell.Executable = platform::testing::NativePath(ZK_TEST_CHILD);
  env_.policy = std::make_shared<const policy::Policy>(p);
  auto req = Request("job-1", "powershell");
  req.Script = "echo once";
  auto first = Handle(req);
  ASSERT_EQ(first.State, "succeeded") << first.ErrorMessage;
  EXPECT_TRUE(first.Stdout.ends_with("|echo once")) << first.Stdout;
  EXPECT_EQ(first.JobID, "");  // filled in by the caller
  req.Script = "echo twice";   // a changed request changes nothing
  auto second = Handle(req);
  EXPECT_EQ(base::json::Marshal(second), base::json::Marshal(first));
  EXPECT_EQ(StoredState("job-1"), "succeeded");
}

TEST_F(DispatchTest, WhatIsRecordedAndWhatIsNot) {
  struct Case {
    const char* name;
    wire::JobRequest req;
    const char* state;
    const char* code;
    const char* stored;  // state in the ledger afterwards; nullptr: no record
  };
  auto expired = Request("w-1", "status");
  expired.TimeoutSeconds = 0;
  auto unknown = Request("u-1", "Status");
  services_.Add("cron", platform::ServiceStatus{platform::kServiceRunning, 77, 0});
  auto pause = Request("s-1", "service.pause");
  pause.ArgumentsJSON = R"({"name":"cron"})";
  auto bad_name = Request("s-2", "service.status");
  bad_name.ArgumentsJSON = R"({"name":"cron "})";
  auto no_auth = Request("l-1", "status");
  no_auth.AuthorizationID.clear();
  auto file = Request("f-1", "file.download");
  auto update = Request("up-1", "agent.update");
  auto watchdog = Request("up-2", "watchdog.update");
  auto ps = Request("p-1", "powershell");
  ps.Script = "Get-Date";
  Case cases[] = {
      {"window", expired, "denied", "expired", nullptr},
      {"unknown profile", unknown, "denied", "profile_denied", "reserved"},
      {"unknown service action", pause, "denied", "profile_denied", "denied"},
      {"service name", bad_name, "denied", "service_input_invalid", "denied"},
      {"ledger refusal", no_auth, "failed", "ledger", nullptr},
      {"transfer disabled", file, "denied", "transfer_disabled", "reserved"},
      {"update disabled", update, "denied", "update_disabled", "reserved"},
      {"watchdog update disabled", watchdog, "denied", "update_disabled", "reserved"},
      {"powershell off on linux", ps, "denied", "policy_denied", "denied"},
  };
  for (auto& c : cases) {
    auto r = Handle(c.req);
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    EXPECT_EQ(r.ExitCode, -1) << c.name;
    auto rec = ledger_->Reserve(c.req.JobID, "probe");
    ASSERT_TRUE(rec.ok());
    if (c.stored == nullptr) {
      EXPECT_TRUE(rec->fresh) << c.name << " left a record";
    } else {
      EXPECT_FALSE(rec->fresh) << c.name;
      EXPECT_EQ(rec->record.State, c.stored) << c.name;
    }
  }
  EXPECT_EQ(Handle(update).ErrorMessage, "job already reserved");
  EXPECT_EQ(Handle(watchdog).State, "reserved");
  auto r = Handle(file);
  EXPECT_EQ(r.ErrorCode, "duplicate_in_progress");
}

TEST_F(DispatchTest, FileJobs) {
  const std::string root = fs::Join(dir_, "root");
  auto cfg = std::make_shared<agentconfig::Config>(*env_.config);
  cfg->FileTransfer.Enabled = true;
  cfg->FileTransfer.Roots = {root};
  cfg->FileTransfer.MaxBytes = 1 << 20;
  env_.config = cfg;

  // A staged file wins over inline data; a job with a transfer repeats its fields.
  const std::string staged = fs::Join(dir_, "staged");
  ASSERT_TRUE(fs::WriteFile(staged, "staged", fs::kPrivate).ok());
  auto up = Request("f-up", "file.upload");
  up.DestinationPath = fs::Join(root, "x.txt");
  up.DataBase64 = base::Base64Encode("inline");
  up.SHA256 = base::Sha256Hex("staged");
  up.TransferID = "tr_abc";
  up.TransferSize = 6;
  up.TransferLocalPath = staged;
  auto r = Handle(up);
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(*fs::ReadFile(fs::Join(root, "x.txt")), "staged");
  EXPECT_EQ(r.TransferID, "tr_abc");
  EXPECT_EQ(r.TransferSize, 6);
  EXPECT_EQ(r.SHA256, up.SHA256);

  // Without a session: inline download.
  auto down = Request("f-down", "file.download");
  down.SourcePath = fs::Join(root, "x.txt");
  r = Handle(down);
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(*base::Base64Decode(r.DataBase64), "staged");
  EXPECT_EQ(r.SHA256, base::Sha256Hex("staged"));

  // With one: the publisher answers.
  env_.publishers = {[](const base::Context&, const std::string& path, bool archive) {
    return base::Result<PublishedTransfer>(
        PublishedTransfer{"tr_" + std::string(archive ? "zip" : "file") + fs::Base(path), 42, "h"});
  }};
  down.JobID = "f-down-2";
  r = Handle(down);
  EXPECT_EQ(r.TransferID, "tr_filex.txt");
  EXPECT_EQ(r.TransferSize, 42);
  EXPECT_TRUE(r.DataBase64.empty());

  // Failures are recorded as "transfer_failed".
  auto bad = Request("f-bad", "file.upload");
  bad.DestinationPath = "/elsewhere/x";
  r = Handle(bad);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.ErrorCode, "transfer_failed");
  EXPECT_EQ(r.ErrorMessage, kPosix ? "path is outside configured transfer roots"
                                   : "transfer path must be a canonical local absolute path");
  EXPECT_EQ(StoredState("f-bad"), "failed");
}

TEST_F(DispatchTest, LiveOperationsGoThroughTheirPlatformCalls) {
  services_.Add("cron", platform::ServiceStatus{platform::kServiceRunning, 77, 0});
  auto status = Request("svc-1", "service.status");
  status.ArgumentsJSON = R"({"name":"cron"})";
  auto r = Handle(status);
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  auto obj = *base::json::Parse(r.Result.text);
  EXPECT_EQ(obj["state"], "running");
  EXPECT_EQ(obj["process_id"], 77);

  auto reboot = Request("rb-1", "reboot");
  auto rr = Handle(reboot);
  EXPECT_EQ(rr.State, "succeeded");
  EXPECT_EQ(restarts_.load(), 1);
  // Recorded before it is sent: a repeated delivery answers from the ledger, no second restart.
  EXPECT_EQ(Handle(reboot).State, "succeeded");
  EXPECT_EQ(restarts_.load(), 1);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto canceled = handle(ctx, env_, Request("rb-2", "reboot")).result;
  EXPECT_EQ(canceled.State, "canceled");
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(DispatchTest, AResultThatCannotBeRecordedIsLoggedAndStillReturned) {
  // The restart closes the ledger, so the completion that follows fails.
  env_.restart->request_restart = [this](const std::string&) { return ledger_->Close(); };
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  logrotate::Default().SetConsole(console);
  auto r = Handle(Request("rb-lost", "reboot"));
  logrotate::Default().SetConsole(stderr);
  EXPECT_EQ(r.State, "succeeded");
  std::rewind(console);
  char line[512] = {};
  std::string logged = std::fgets(line, sizeof line, console) ? line : "";
  std::fclose(console);
  EXPECT_NE(logged.find(R"(warning: job result not recorded job_id="rb-lost" state="succeeded": )"
                        R"(database not open)"),
            std::string::npos)
      << logged;
}

TEST_F(DispatchTest, StagedPayloadLimits) {
  auto req = Request("st-1", "package.install");
  req.TransferLocalPath = dir_ + "/missing.bin";
  auto r = Handle(req);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.ErrorCode, "transfer_payload");
  // A sparse 600 MiB file is refused before anything reads it.
  std::string big = dir_ + "/big.bin";
  ASSERT_TRUE(fs::WriteFile(big, "", fs::kPrivate).ok());
  std::filesystem::resize_file(big, 600ULL << 20);
  auto req2 = Request("st-2", "package.install");
  req2.TransferLocalPath = big;
  auto r2 = Handle(req2);
  EXPECT_EQ(r2.ErrorCode, "transfer_payload");
  EXPECT_EQ(r2.ErrorMessage, "signed staged payload exceeds 512 MiB");
}

// The credential jobs through the dispatcher, with a real ledger file, the real transport key and
// envelopes sealed to it: every result, and the ledger's file, hold the user name but never a
// password.
TEST_F(DispatchTest, CredentialJobs) {
  const std::string saved_key = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
  platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
  struct Restore {
    std::string saved;
    ~Restore() { platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved); }
  } restore{saved_key};
  auto pub = credentialcrypto::EnsureKey(agentTransportKeyPathForOS(dir_, platform::kOsName));
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  const std::string first_pw = "Fir5t-Pa55-Qx7";
  const std::string second_pw = "Sec0nd-Pa55-Zr9";
  const std::string junk_pw = "Junk-Pa55-Wv3";
  auto sealed = [&](const std::string& plaintext, const std::string& key) {
    return *credentialcrypto::Seal(key, plaintext);
  };
  const std::string other_key =
      base::Base64RawEncode(credentialcrypto::PrivateKey::Generate().PublicRaw());
  env_.package_commands = [](const std::string& pkg) -> base::Result<std::vector<std::string>> {
    if (pkg == "backup-tools") return std::vector<std::string>{"run-backup", "verify"};
    return base::Error(base::ErrorKind::kNotExist, "package not installed");
  };
  int n = 0;
  auto job = [&](const std::string& profile) {
    auto r = Request("cred-" + std::to_string(++n), profile);
    r.CredentialID = "cred_backup";
    return r;
  };

  auto create = job("credential.create");
  create.CredentialName = "Backup";
  create.CredentialUsername = "svc-backup";
  create.PackageName = "backup-tools";
  create.PackageCommand = "run-backup";
  create.CredentialEnvelope = sealed(R"({"password":")" + first_pw + R"(","note":1})", *pub);
  auto rotate = job("credential.rotate");
  rotate.CredentialUsername = "svc-backup2";
  rotate.CredentialEnvelope = sealed(R"({"password":")" + second_pw + R"("})", *pub);
  auto rotate_no_user = rotate;
  rotate_no_user.JobID = "cred-rotate-no-user";
  rotate_no_user.CredentialUsername.clear();
  auto foreign = create;
  foreign.JobID = "cred-foreign";
  foreign.CredentialID = "cred_foreign";
  foreign.CredentialEnvelope = sealed(R"({"password":")" + junk_pw + R"("})", other_key);
  auto not_json = create;
  not_json.JobID = "cred-not-json";
  not_json.CredentialID = "cred_notjson";
  not_json.CredentialEnvelope = sealed(R"({"password": )" + junk_pw, *pub);
  auto number = create;
  number.JobID = "cred-number";
  number.CredentialID = "cred_number";
  number.CredentialEnvelope = sealed(R"({"password": 73190551})", *pub);
  auto rebind = job("credential.rebind");
  rebind.CredentialPackage = "backup-tools";
  rebind.CredentialCommand = "verify";
  auto rebind_undeclared = rebind;
  rebind_undeclared.JobID = "cred-rebind-undeclared";
  rebind_undeclared.CredentialCommand = "format-disk";
  auto rebind_absent = rebind;
  rebind_absent.JobID = "cred-rebind-absent";
  rebind_absent.CredentialPackage = "absent";
  auto delete_unknown = job("credential.delete");
  delete_unknown.CredentialID = "cred_unknown";

  const std::string not_a_password =
      "credential envelope does not hold a JSON object with a password";
  const struct {
    const char* name;
    wire::JobRequest req;
    const char* state;
    const char* code;     // "" on success
    std::string message;  // the error message, or the exact "result"
  } steps[] = {
      {"list empty", job("credential.list"), "succeeded", "", "[]"},
      {"create", create, "succeeded", "",
       R"({"command":"run-backup","display_name":"Backup","id":"cred_backup",)"
       R"("package":"backup-tools","username":"svc-backup"})"},
      {"create again",
       [&] {
         auto r = create;
         r.JobID = "cred-again";
         return r;
       }(),
       "failed", "credential_create", "credential already exists; rotate it instead"},
      {"sealed to another key", foreign, "failed", "credential_create",
       "credential envelope rejected"},
      {"plaintext not json", not_json, "failed", "credential_create", not_a_password},
      {"password not text", number, "failed", "credential_create", not_a_password},
      {"rotate without user", rotate_no_user, "failed", "credential_rotate",
       "username and password are required"},
      {"rotate", rotate, "succeeded", "",
       R"({"action":"rotate","id":"cred_backup","username":"svc-backup2"})"},
      {"disable", job("credential.disable"), "succeeded", "",
       R"({"action":"disable","disabled":true,"id":"cred_backup","version":2})"},
      {"disable again", job("credential.disable"), "succeeded", "",
       R"({"action":"disable","disabled":true,"id":"cred_backup","version":2})"},
      {"enable", job("credential.enable"), "succeeded", "",
       R"({"action":"enable","disabled":false,"id":"cred_backup","version":2})"},
      {"rebind undeclared", rebind_undeclared, "failed", "credential_rebind",
       "destination package command is not declared"},
      {"rebind absent package", rebind_absent, "failed", "credential_rebind",
       "package not installed"},
      {"rebind", rebind, "succeeded", "", ""},
      {"delete unknown", delete_unknown, "failed", "credential_delete",
       kPosix ? "open " + fs::Join(vaultRoot(dir_), "cred_unknown.json") +
                    ": no such file or directory"
              : ""},
      {"list", job("credential.list"), "succeeded", "", ""},
      {"delete", job("credential.delete"), "succeeded", "",
       R"({"action":"delete","disabled":false,"id":"cred_backup","version":0})"},
  };
  std::string all_results;
  for (const auto& step : steps) {
    auto r = Handle(step.req);
    all_results += base::json::Marshal(r);
    EXPECT_EQ(r.State, step.state) << step.name << ": " << r.ErrorMessage;
    EXPECT_EQ(r.ErrorCode, step.code) << step.name;
    EXPECT_EQ(r.ExitCode, *step.code ? -1 : 0) << step.name;
    EXPECT_EQ(StoredState(step.req.JobID), step.state) << step.name;
    if (*step.code) {
      if (!step.message.empty()) {
        EXPECT_EQ(r.ErrorMessage, step.message) << step.name;
      }
      EXPECT_FALSE(r.ErrorMessage.empty()) << step.name;
    } else if (!step.message.empty()) {
      EXPECT_EQ(r.Result.text, step.message) << step.name;
    } else if (std::string(step.name) == "rebind") {
      auto m = *base::json::Parse(r.Result.text);
      EXPECT_EQ(m["command"], "verify");
      EXPECT_EQ(m["version"], 3);
      EXPECT_EQ(m["username"], "svc-backup2");
    } else {
      auto list = *base::json::Parse(r.Result.text);
      ASSERT_EQ(list.size(), 1u) << r.Result.text;
      EXPECT_EQ(list[0]["id"], "cred_backup");
      EXPECT_EQ(list[0].size(), 9u) << "no last_used_at before a use";
    }
  }
  EXPECT_FALSE(fs::Exists(fs::Join(vaultRoot(dir_), "cred_foreign.json")));
  EXPECT_FALSE(fs::Exists(fs::Join(vaultRoot(dir_), "cred_notjson.json")));

  ASSERT_TRUE(ledger_->Close().ok());
  std::string ledger_bytes;
  const std::vector<std::string> names = *fs::ListDir(dir_);
  for (const auto& name : names) {
    if (name.starts_with("jobs.db")) ledger_bytes += *fs::ReadFile(fs::Join(dir_, name));
  }
  ASSERT_NE(ledger_bytes.find("svc-backup2"), std::string::npos) << "the ledger holds results";
  for (const std::string& pw : {first_pw, second_pw, junk_pw}) {
    EXPECT_EQ(ledger_bytes.find(pw), std::string::npos) << pw;
    EXPECT_EQ(all_results.find(pw), std::string::npos) << pw;
  }
  EXPECT_EQ(all_results.find("73190551"), std::string::npos);
  ledger_ = std::shared_ptr<ledger::Ledger>(std::move(*ledger::Ledger::Open(dir_ + "/jobs.db")));
}

// The vault is opened for the profiles that may use a credential; a failure is not recorded.
TEST_F(DispatchTest, VaultThatCannotBeOpened) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "vault"), "a file", fs::kPrivate).ok());
  for (const char* profile : {"credential.list", "credential.create", "shell", "powershell"}) {
    auto req = Request(std::string("v-") + profile, profile);
    req.Script = "echo never";
    auto r = Handle(req);
    EXPECT_EQ(r.State, "failed") << profile;
    EXPECT_EQ(r.ErrorCode, "vault_open") << profile;
    EXPECT_NE(r.ErrorMessage.find(fs::Join(dir_, "vault")), std::string::npos) << r.ErrorMessage;
    EXPECT_EQ(StoredState(req.JobID), "reserved") << profile;
  }
  // Other profiles do not need it; an unknown "credential." profile is refused as unknown.
  EXPECT_EQ(Handle(Request("v-status", "status")).State, "succeeded");
  EXPECT_EQ(Handle(Request("v-unknown", "credential.show")).ErrorCode, "profile_denied");
  env_.state_dir.clear();
  EXPECT_EQ(Handle(Request("v-no-state", "credential.list")).ErrorMessage, "vault root required");
}

class UpdateDispatchTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    install_ = dir_ + "/install";
    ASSERT_TRUE(fs::MkdirAll(install_, fs::kPrivate).ok());
    env_.executable_path = install_ + "/zelkaro-agent";
    auto cfg = std::make_shared<agentconfig::Config>(*env_.config);
    cfg->Update.Enabled = true;
    cfg->Update.PublicKeyFile = "update-public-key.pem";  // relative to the install directory
    env_.config = cfg;
    agent_key_.WriteKey(install_ + "/update-public-key.pem");
    watchdog_key_.WriteKey(install_ + "/watchdog-update-public-key.pem");
    env_.watchdog_options.stop_timeout = 1s;
    env_.watchdog_options.running_timeout = 200ms;
  }
  wire::JobRequest Update(const std::string& id, const std::string& profile,
                          const updater::testing::SignedPayload& p) {
    auto r = Request(id, profile);
    r.DataBase64 = p.data_base64;
    r.SHA256 = p.sha256;
    r.SignatureBase64 = p.signature_base64;
    return r;
  }
  std::vector<base::json::Json> AuditLines() {
    std::vector<base::json::Json> lines;
    auto text = fs::ReadFile(install_ + "/watchdog-repair-audit.log");
    if (!text.ok()) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(*base::json::Parse(line));
    return lines;
  }

  std::string install_;
  updater::testing::Signer agent_key_, watchdog_key_;
};

TEST_F(UpdateDispatchTest, AgentUpdateStagesRecordsAndLaunches) {
  std::vector<std::string> launched;
  env_.update_launch = [&](const std::string& staged, const std::string& target) {
    launched = {staged, target};
    return base::Status(base::Ok());
  };
  auto bundle = agent_key_.Bundle({{"zelkaro-agent", "new agent"}});
  auto out = handle(base::Context::Background(), env_, Update("up-1", "agent.update", bundle));
  EXPECT_EQ(out.result.State, "succeeded") << out.result.ErrorMessage;
  EXPECT_TRUE(out.restart);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1], env_.executable_path);
  EXPECT_EQ(*fs::ReadFile(launched[0]), "new agent");
  EXPECT_EQ(StoredState("up-1"), "succeeded");

  // Signed with the watchdog's key: refused before anything is staged or recorded.
  auto wrong = watchdog_key_.Bundle({{"zelkaro-agent", "new agent"}});
  out = handle(base::Context::Background(), env_, Update("up-2", "agent.update", wrong));
  EXPECT_EQ(out.result.ErrorCode, "update_verify");
  EXPECT_EQ(out.result.ErrorMessage, "update bundle signature invalid");
  EXPECT_FALSE(out.restart);
  EXPECT_EQ(StoredState("up-2"), "reserved");

  // A launch that fails is recorded as failed.
  env_.update_launch = [](const std::string&, const std::string&) {
    return base::Status(base::Error("no such program"));
  };
  out = handle(base::Context::Background(), env_, Update("up-3", "agent.update", bundle));
  EXPECT_EQ(out.result.ErrorCode, "update_launch");
  EXPECT_FALSE(out.restart);
  EXPECT_EQ(StoredState("up-3"), "failed");
}

TEST_F(UpdateDispatchTest, WatchdogUpdateAuditsEachAttempt) {
  const std::string watchdog = install_ + "/zelkaro-watchdog";
  ASSERT_TRUE(fs::WriteFile(watchdog, "old watchdog", fs::kPrivateExecutable).ok());
  services_.Add("zelkaroWatchdog", platform::ServiceStatus{platform::kServiceRunning, 5, 0});

  auto good = watchdog_key_.Bundle({{"zelkaro-watchdog", "new watchdog"}});
  auto r = Handle(Update("wd-1", "watchdog.update", good));
  EXPECT_EQ(r.State, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(*fs::ReadFile(watchdog), "new watchdog");

  auto foreign = agent_key_.Bundle({{"zelkaro-watchdog", "x"}});
  r = Handle(Update("wd-2", "watchdog.update", foreign));
  EXPECT_EQ(r.ErrorCode, "watchdog_update_verify");

  // The next watchdog never reaches running: put back, and the job fails.
  services_.Edit("zelkaroWatchdog", [](auto& s) {
    s.after_start =
        std::vector<platform::ServiceStatus>(1000, {platform::kServiceStartPending, 6, 0});
  });
  auto stuck = watchdog_key_.Bundle({{"zelkaro-watchdog", "stuck watchdog"}});
  r = Handle(Update("wd-3", "watchdog.update", stuck));
  EXPECT_EQ(r.ErrorCode, "watchdog_update_apply");
  EXPECT_EQ(r.ErrorMessage, "Watchdog service did not reach running state after repair");
  EXPECT_EQ(*fs::ReadFile(watchdog), "new watchdog");
  for (const char* id : {"wd-1", "wd-2", "wd-3"}) EXPECT_NE(StoredState(id), "reserved") << id;
  // No staging directory is left behind.
  auto names = fs::ListDir(install_);
  ASSERT_TRUE(names.ok());
  for (const auto& name : *names) {
    EXPECT_EQ(name.find(".watchdog-update-"), std::string::npos) << name;
  }

  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  struct Want {
    const char* event;
    const char* job;
    std::string detail;
  } want[] = {{"repair_succeeded", "wd-1", good.sha256},
              {"verify_failed", "wd-2", "update bundle signature invalid"},
              {"repair_failed_rolled_back", "wd-3",
               "Watchdog service did not reach running state after repair"}};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> keys;
    for (auto it = lines[i].begin(); it != lines[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"detail_sha256", "event", "job_id", "timestamp"}));
    EXPECT_EQ(lines[i]["event"], want[i].event);
    EXPECT_EQ(lines[i]["job_id"], want[i].job);
    EXPECT_EQ(lines[i]["detail_sha256"], base::Sha256Hex(want[i].detail));
    EXPECT_TRUE(base::Time::Parse(lines[i]["timestamp"].get<std::string>()).ok());
  }
#ifndef _WIN32
  EXPECT_EQ(fs::Stat(install_ + "/watchdog-repair-audit.log")->mode & 0777, 0600);
#endif
}

}  // namespace
}  // namespace zelkaro::agent
