// The official release channel of the development broker over loopback TLS: what "release
// publish" and "companion publish" store, the watchdog's calls with its recovery certificate, the
// companion's check-in with its bootstrap token (also by the real fake companion program),
// health proofs against a test agent that answers its jobs, and the reported results.
#include "releases.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker.h"
#include "cli.h"
#include "material.h"
#include "packages.h"
#include "pki/ed25519.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "portableupdate/portableupdate.h"
#include "test_agent.h"
#include "wire/releases.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using json::Json;
using testing::TestAgent;
using namespace std::chrono_literals;

constexpr const char* kCommit = "0123456789ABCDEF0123456789abcdef01234567";

struct Answer {
  int status = 0;
  std::string body;
  Json doc;  // the body decoded, when it is JSON
};

// The checks a watchdog makes of release metadata before it uses it.
void ExpectUsableMetadata(const Json& m, const std::string& channel, const std::string& target,
                          const std::string& update_path) {
  SCOPED_TRACE(m.dump());
  EXPECT_TRUE(base::StartsWith(m.value("release_id", ""), "rel_"));
  EXPECT_EQ(m.value("channel", ""), channel);
  EXPECT_FALSE(m.value("version", "").empty());
  EXPECT_FALSE(m.value("minimum_version", "").empty());
  EXPECT_EQ(ReleaseTarget(m.value("platform", ""), m.value("architecture", "")), target);
  EXPECT_GE(m.value("size", int64_t{0}), 1);
  const std::string sha = m.value("sha256", "");
  EXPECT_TRUE(base::HexDecode(sha).ok() && sha.size() == 64) << sha;
  EXPECT_EQ(m.value("source_commit", ""), base::ToLower(kCommit));
  auto signature = base::Base64Decode(m.value("signature_base64", ""));
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_EQ(m.value("download_url", ""), update_path + target + "/" + m.value("filename", ""));
}

// Whether the metadata's signature verifies over the raw digest with a broker public key file.
bool SignedWith(const Json& m, const std::string& public_key_file) {
  auto key = pki::Ed25519PublicKeyFromPem(*fs::ReadFile(public_key_file));
  auto digest = base::HexDecode(m.value("sha256", ""));
  auto signature = base::Base64Decode(m.value("signature_base64", ""));
  return key.ok() && digest.ok() && signature.ok() &&
         pki::Ed25519Verify(*key, *digest, *signature).ok();
}

// An agent connection that answers every job with "succeeded" and keeps the requests.
class AnsweringAgent {
 public:
  explicit AnsweringAgent(std::unique_ptr<net::WsConnection> conn)
      : conn_(std::move(conn)), thread_([this] { Run(); }) {}
  ~AnsweringAgent() {
    conn_->Close();
    thread_.join();
  }
  std::vector<wire::JobRequest> Jobs() {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_;
  }

 private:
  void Run() {
    for (;;) {
      auto msg = conn_->Read();
      if (!msg.ok()) return;
      wire::Envelope env;
      wire::JobRequest req;
      if (!json::Unmarshal(msg->data, env).ok() || env.Type != wire::kTypeJobExecute ||
          !json::Unmarshal(env.Payload.text, req).ok()) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(req);
      }
      wire::JobResult r;
      r.JobID = req.JobID;
      r.State = wire::kStateSucceeded;
      auto reply = wire::NewEnvelope(wire::kTypeJobResult, env.CorrelationID,
                                     json::RawJson(json::Marshal(r)));
      if (!conn_->WriteText(json::Marshal(reply)).ok()) return;
    }
  }

  std::unique_ptr<net::WsConnection> conn_;
  std::mutex mu_;
  std::vector<wire::JobRequest> jobs_;
  std::thread thread_;
};

class ReleaseChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("devbroker-releases-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    broker_dir_ = fs::Join(dir_, "broker");
    std::ostringstream ignored;
    ASSERT_TRUE(Init(broker_dir_, ignored).ok());
    ca_pem_ = *fs::ReadFile(fs::Join(broker_dir_, kRootCaFile));
    token_ = *ReadAdminToken(broker_dir_);
    // The companion signing key of these tests, named with --key.
    auto key = pki::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key.ok());
    key_file_ = fs::Join(dir_, "companion-signing-key.pem");
    ASSERT_TRUE(fs::WriteFile(key_file_, *key->ToPkcs8Pem(), fs::kPrivate).ok());
    companion_public_pem_ = *pki::Ed25519PublicKeyPem(*pki::Ed25519PublicKey(*key));
    StartBroker();
    agent_ = TestAgent::Create("a_release");
    ASSERT_TRUE(agent_.Enroll(broker_->ListenAddress(), ca_pem_).ok());
    ASSERT_TRUE(agent_.EnrollRecovery(broker_->ListenAddress(), ca_pem_).ok());
  }

  void TearDown() override {
    StopBroker();
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& line : log_) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a log line holds a secret: " << line;
      }
    }
    (void)fs::RemoveAll(dir_);
  }

  void StartBroker() {
    BrokerOptions o;
    o.dir = broker_dir_;
    o.listen_port = port_;
    o.auto_approve = true;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    auto b = Broker::Start(std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(b).value();
    port_ = SplitHostPort(broker_->ListenAddress())->second;  // the same port after a restart
  }
  void StopBroker() {
    if (broker_) broker_->Stop();
    broker_.reset();
  }
  size_t LoggedLines(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mu_);
    size_t n = 0;
    for (const auto& line : log_) n += line.find(part) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& part) { return LoggedLines(part) > 0; }
  // Waits up to 10 s until part was logged that often: the broker registers a connection just
  // after the peer read its accept.
  bool AwaitLogged(const std::string& part, size_t times) {
    for (int i = 0; i < 500 && LoggedLines(part) < times; ++i) std::this_thread::sleep_for(20ms);
    return LoggedLines(part) >= times;
  }

  enum class Identity { kRecovery, kAgent, kNone };
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              Identity identity = Identity::kRecovery) {
    net::HttpRequest req;
    req.method = method;
    req.url = "https://" + broker_->ListenAddress() + path;
    if (!body.is_null()) {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = json::Dump(body);
    }
    req.max_response_bytes = 8 << 20;
    req.timeout = 60s;
    net::TlsClientConfig tls = agent_.Tls(ca_pem_, identity == Identity::kAgent);
    if (identity == Identity::kRecovery) {
      tls.client = net::ClientIdentity(agent_.recovery_cert_pem, *agent_.recovery_key.ToPkcs8Pem());
    }
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    Answer a;
    if (!res.ok()) return a;
    a.status = res->status;
    a.body = res->body;
    if (auto parsed = json::Parse(res->body); parsed.ok()) a.doc = *parsed;
    return a;
  }
  Answer Checkin(const std::string& token) {
    return Call("POST", std::string(wire::kPathPellory) + "checkin",
                Json{{"bootstrap_token", token}}, Identity::kNone);
  }

  // Runs a command line of the program in this process.
  int Cli(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    std::ostringstream o, e;
    int code = RunCommand(args, o, e, [] {});
    if (out) *out = o.str();
    if (err) *err = e.str();
    return code;
  }
  // A file with content under the test directory.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = fs::Join(dir_, name);
    EXPECT_TRUE(fs::WriteFile(path, content, fs::kPrivate).ok());
    return path;
  }
  // An update bundle as "bundle" writes it, holding one file.
  std::string Bundle(const std::string& entry, const std::string& content) {
    const std::string out = fs::Join(dir_, entry + "-" + base::Sha256Hex(content) + ".zip");
    EXPECT_TRUE(BuildBundle({File(entry, content)}, out).ok());
    return out;
  }
  // Publishes a release with the command line and returns the metadata it printed.
  Json Publish(const std::string& kind, const std::string& archive, const std::string& version,
               std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"release",         "publish", broker_dir_, kind,
                                     "--archive",       archive,   "--version", version,
                                     "--source-commit", kCommit};
    args.insert(args.end(), flags.begin(), flags.end());
    std::string out, err;
    EXPECT_EQ(Cli(args, &out, &err), 0) << err;
    auto parsed = json::Parse(out);
    EXPECT_TRUE(parsed.ok()) << out;
    return parsed.ok() ? *parsed : Json();
  }
  // Publishes a companion with the command line and returns the record it printed.
  Json PublishCompanion(const std::string& content, const std::string& version,
                        std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {
        "companion", "publish", broker_dir_, "--exe",  File("companion-" + version, content),
        "--version", version,   "--key",     key_file_};
    args.insert(args.end(), flags.begin(), flags.end());
    std::string out, err;
    EXPECT_EQ(Cli(args, &out, &err), 0) << err;
    auto parsed = json::Parse(out);
    EXPECT_TRUE(parsed.ok()) << out;
    return parsed.ok() ? *parsed : Json();
  }
  Json ReleaseRef(const Json& m) const {
    return Json{{"architecture", m["architecture"]},
                {"platform", m["platform"]},
                {"release_id", m["release_id"]},
                {"version", m["version"]}};
  }
  // A bootstrap for the agent release m; its token is kept as a secret no log line may hold.
  Answer Bootstrap(const Json& m) {
    Answer a = Call("POST", wire::kPathRecoveryBootstrap, ReleaseRef(m));
    if (a.status == 200) secrets_.push_back(a.doc.value("bootstrap_token", "-"));
    return a;
  }
  std::string SessionOf(const std::string& sha256) {
    Answer a = Call("POST", wire::kPathRecoverySession, Json{{"sha256", sha256}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc.value("pellory_id", "?");
  }
  Json Proof(const Json& m, bool force) {
    Json body = ReleaseRef(m);
    body["force_watchdog_update"] = force;
    Answer a = Call("POST", wire::kPathHealthProof, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc;
  }

  const std::string target_ = ReleaseTarget(platform::kOsName, "amd64");
  std::string dir_, broker_dir_, ca_pem_, token_, key_file_, companion_public_pem_;
  uint16_t port_ = 0;
  std::unique_ptr<Broker> broker_;
  TestAgent agent_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> secrets_;  // never in a log line
};

TEST_F(ReleaseChannelTest, PublishedReleasesAreServedAsWatchdogsCheckThem) {
  const std::string agent_path = std::string(wire::kPathAgentUpdate) + target_;
  Answer none = Call("GET", agent_path);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.doc["error"], "no official release");

  const std::string first = Bundle("zelkaro-agent", "agent 1.2.0");
  const Json printed = Publish("agent", first, "1.2.0");
  Answer served = Call("GET", agent_path);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.doc, printed);
  ExpectUsableMetadata(served.doc, "agent", target_, wire::kPathAgentUpdate);
  EXPECT_EQ(served.doc["filename"], "zelkaro-agent-1.2.0-" + target_ + ".zip");
  EXPECT_EQ(served.doc["minimum_version"], "0.0.0");
  const std::string first_bytes = *fs::ReadFile(first);
  EXPECT_EQ(served.doc["size"], first_bytes.size());
  EXPECT_EQ(served.doc["sha256"], base::Sha256Hex(first_bytes));
  EXPECT_TRUE(SignedWith(served.doc, fs::Join(broker_dir_, kUpdatePublicKeyFile)));
  Answer download = Call("GET", served.doc["download_url"]);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, first_bytes);

  // Watchdog releases: their own channel, path and key; any target.
  const Json watchdog = Publish("watchdog", Bundle("zelkaro-watchdog.exe", "watchdog 1.2.0"),
                                "1.2.0", {"--platform", "windows", "--minimum-version", "1.0.0"});
  Answer wd = Call("GET", std::string(wire::kPathWatchdogUpdate) + "windows-amd64");
  ASSERT_EQ(wd.status, 200) << wd.body;
  EXPECT_EQ(wd.doc, watchdog);
  ExpectUsableMetadata(wd.doc, "agent-watchdog", "windows-amd64", wire::kPathWatchdogUpdate);
  EXPECT_EQ(wd.doc["filename"], "zelkaro-watchdog-1.2.0-windows-amd64.zip");
  EXPECT_EQ(wd.doc["minimum_version"], "1.0.0");
  EXPECT_TRUE(SignedWith(wd.doc, fs::Join(broker_dir_, kWatchdogUpdatePublicKeyFile)));
  EXPECT_FALSE(SignedWith(wd.doc, fs::Join(broker_dir_, kUpdatePublicKeyFile)));
  EXPECT_EQ(Call("GET", std::string(wire::kPathWatchdogUpdate) + target_).status, 404);

  // A newer publish replaces the current release and its archive.
  const std::string second = Bundle("zelkaro-agent", "agent 1.3.0");
  const Json newer = Publish("agent", second, "1.3.0");
  EXPECT_NE(newer["release_id"], printed["release_id"]);
  EXPECT_EQ(Call("GET", agent_path).doc, newer);
  EXPECT_EQ(Call("GET", newer["download_url"]).body, *fs::ReadFile(second));
  EXPECT_EQ(Call("GET", printed["download_url"]).status, 404);

  // What cannot be published is refused before anything is stored.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {"commit not hexadecimal",
       {"release", "publish", broker_dir_, "agent", "--archive", second, "--version", "2.0.0",
        "--source-commit", std::string(40, 'g')},
       1},
      {"platform in upper case",
       {"release", "publish", broker_dir_, "agent", "--archive", second, "--version", "2.0.0",
        "--source-commit", kCommit, "--platform", "Windows"},
       1},
      {"version naming a folder",
       {"release", "publish", broker_dir_, "agent", "--archive", second, "--version", "../2",
        "--source-commit", kCommit},
       1},
      {"empty archive",
       {"release", "publish", broker_dir_, "agent", "--archive", File("empty.zip", ""), "--version",
        "2.0.0", "--source-commit", kCommit},
       1},
      {"no archive",
       {"release", "publish", broker_dir_, "agent", "--version", "2.0.0", "--source-commit",
        kCommit},
       2},
      {"unknown kind",
       {"release", "publish", broker_dir_, "config", "--archive", second, "--version", "2.0.0",
        "--source-commit", kCommit},
       2},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cli(c.args), c.code);
  }
  EXPECT_EQ(Call("GET", agent_path).doc, newer);
}

TEST_F(ReleaseChannelTest, OnlyTheWatchdogsCertificateOpensTheChannel) {
  const Json m = Publish("agent", Bundle("zelkaro-agent", "agent"), "1.0.0");
  PublishCompanion("companion", "1.0.0");
  struct Request {
    const char* method;
    std::string path;
    Json body;
  } calls[] = {
      {"GET", std::string(wire::kPathAgentUpdate) + target_, nullptr},
      {"GET", m["download_url"], nullptr},
      {"POST", wire::kPathRecoveryBootstrap, ReleaseRef(m)},
      {"POST", wire::kPathRecoverySession, Json{{"sha256", std::string(64, 'a')}}},
      {"DELETE", wire::kPathRecoverySession, Json{{"pellory_id", "pl_x"}}},
      {"POST", wire::kPathHealthProof, ReleaseRef(m)},
      {"POST", wire::kPathReleaseResults, Json{{"channel", "agent"}, {"state", "failed"}}},
  };
  for (const auto& c : calls) {
    for (const Identity identity : {Identity::kNone, Identity::kAgent}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path +
                   (identity == Identity::kNone ? " without a certificate" : " as the agent"));
      Answer a = Call(c.method, c.path, c.body, identity);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.doc["error"], "recovery client certificate required");
    }
  }
  EXPECT_TRUE(Logged("refused release request POST \"/v1/releases/recovery-bootstrap\""));

  // With it: unknown paths, methods and oversized bodies.
  EXPECT_EQ(Call("GET", "/v1/releases/other").status, 404);
  EXPECT_EQ(Call("GET", std::string(wire::kPathAgentUpdate) + "../" + target_).status, 404);
  EXPECT_EQ(Call("GET", std::string(wire::kPathPellory) + target_ + "/current.json").status, 404);
  EXPECT_EQ(Call("GET", wire::kPathRecoveryBootstrap).status, 405);
  EXPECT_EQ(Call("POST", std::string(wire::kPathAgentUpdate) + target_, Json::object()).status,
            405);
  EXPECT_EQ(
      Call("POST", wire::kPathReleaseResults, Json{{"reason", std::string(65 << 10, 'x')}}).status,
      413);
}

TEST_F(ReleaseChannelTest, ABootstrapTokenBringsOneCompanionOnlineUntilItIsRevoked) {
  const Json m = Publish("agent", Bundle("zelkaro-agent", "agent"), "1.0.0");
  Answer no_companion = Bootstrap(m);
  EXPECT_EQ(no_companion.status, 404);
  EXPECT_EQ(no_companion.doc["error"], "no Pellory companion is published for " + target_);
  const std::string exe = "companion executable";
  const Json record = PublishCompanion(exe, "2.0.0");

  Json other_release = ReleaseRef(m);
  other_release["release_id"] = "rel_other";
  Json older_version = ReleaseRef(m);
  older_version["version"] = "0.9.0";
  Json no_release_target = ReleaseRef(m);
  no_release_target["platform"] = "plan9";
  Json bad_target = ReleaseRef(m);
  bad_target["platform"] = "Windows";
  struct Case {
    const char* name;
    Json body;
    int status;
  } refused[] = {
      {"another release", other_release, 409},
      {"another version", older_version, 409},
      {"a target without releases", no_release_target, 404},
      {"an invalid target", bad_target, 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("POST", wire::kPathRecoveryBootstrap, c.body).status, c.status);
  }

  const base::Time asked = base::Time::Now();
  Answer bootstrap = Bootstrap(m);
  ASSERT_EQ(bootstrap.status, 200) << bootstrap.body;
  wire::RecoveryBootstrap b;
  ASSERT_TRUE(json::FromJson(bootstrap.doc, b).ok());
  EXPECT_FALSE(b.BootstrapToken.empty());
  auto expires = base::Time::Parse(b.ExpiresAt);
  ASSERT_TRUE(expires.ok()) << b.ExpiresAt;
  EXPECT_GT(*expires, asked.Add(14min));
  EXPECT_LE(*expires, base::Time::Now().Add(15min));
  const std::string filename = "Brackwell-Pellory-2.0.0-" + target_;
  const std::string base_path = std::string(wire::kPathPellory) + target_ + "/";
  EXPECT_TRUE(base::StartsWith(b.Pellory.ReleaseID, "pr_")) << b.Pellory.ReleaseID;
  EXPECT_EQ(b.Pellory.SourceCommit.size(), 40u);
  EXPECT_TRUE(base::HexDecode(b.Pellory.SourceCommit).ok());
  EXPECT_EQ(b.Pellory.Version, "2.0.0");
  EXPECT_EQ(b.Pellory.Platform, platform::kOsName);
  EXPECT_EQ(b.Pellory.Architecture, "amd64");
  EXPECT_EQ(b.Pellory.Filename, filename);
  EXPECT_EQ(b.Pellory.SHA256, base::Sha256Hex(exe));
  EXPECT_EQ(b.Pellory.Size, static_cast<int64_t>(exe.size()));
  EXPECT_EQ(b.Pellory.DownloadURL, base_path + filename);
  EXPECT_EQ(b.Pellory.SignatureURL, base_path + filename + ".signature.json");

  // The offered files: the executable and its record, which verifies with the signing key.
  EXPECT_EQ(Call("GET", b.Pellory.DownloadURL).body, exe);
  Answer signed_record = Call("GET", b.Pellory.SignatureURL);
  ASSERT_EQ(signed_record.status, 200);
  auto decoded = portableupdate::DecodeRecord(signed_record.body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_TRUE(portableupdate::VerifyRecord(*decoded, companion_public_pem_).ok());
  EXPECT_EQ(*json::Parse(signed_record.body), record);
  EXPECT_EQ(decoded->SourceCommit, b.Pellory.SourceCommit);

  // Not online before the check-in; a wrong token is refused, the right one once.
  EXPECT_EQ(SessionOf(b.Pellory.SHA256), "");
  EXPECT_EQ(Checkin("pbt_" + std::string(64, '0')).status, 401);
  EXPECT_EQ(Checkin("").status, 401);
  Answer checked_in = Checkin(b.BootstrapToken);
  ASSERT_EQ(checked_in.status, 200) << checked_in.body;
  const std::string id = checked_in.doc.value("pellory_id", "");
  EXPECT_TRUE(base::StartsWith(id, "pl_")) << id;
  Answer reused = Checkin(b.BootstrapToken);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.doc["error"], "invalid, used or expired bootstrap token");
  EXPECT_TRUE(Logged("pellory check-in refused"));

  EXPECT_EQ(SessionOf(base::ToUpper(b.Pellory.SHA256)), id);
  EXPECT_EQ(SessionOf(std::string(64, 'a')), "");
  StopBroker();
  StartBroker();
  EXPECT_EQ(SessionOf(b.Pellory.SHA256), id);  // also after a restart
  EXPECT_EQ(Checkin(b.BootstrapToken).status, 401);

  // Revoked: no longer online; revoking again is fine, an unknown id is not.
  Answer revoked = Call("DELETE", wire::kPathRecoverySession, Json{{"pellory_id", id}});
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.doc, Json::object());
  EXPECT_EQ(SessionOf(b.Pellory.SHA256), "");
  EXPECT_EQ(Call("DELETE", wire::kPathRecoverySession, Json{{"pellory_id", id}}).status, 200);
  EXPECT_EQ(Call("DELETE", wire::kPathRecoverySession, Json{{"pellory_id", "pl_unknown"}}).status,
            404);
}

TEST_F(ReleaseChannelTest, CompanionRecordsOfBothFormsVerify) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string target, filename;
    bool form2;
  } cases[] = {
      {"form 2 by default", {}, target_, "Brackwell-Pellory-3.1.0-" + target_, true},
      {"form 1", {"--form", "1"}, target_, "Brackwell-Pellory-3.1.0-" + target_, false},
      {"for windows",
       {"--platform", "windows", "--source-commit", kCommit},
       "windows-amd64",
       "Brackwell-Pellory-3.1.0-windows-amd64.exe",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = std::string("companion ") + c.name;
    const Json printed = PublishCompanion(exe, "3.1.0", c.flags);
    portableupdate::Release r;
    ASSERT_TRUE(json::FromJson(printed, r).ok());
    EXPECT_TRUE(portableupdate::VerifyRecord(r, companion_public_pem_).ok());
    EXPECT_EQ(r.Filename, c.filename);
    EXPECT_EQ(r.SHA256, base::Sha256Hex(exe));
    EXPECT_EQ(r.DownloadURL, std::string(wire::kPathPellory) + c.target + "/" + c.filename);
    EXPECT_EQ(r.SignatureURL, r.DownloadURL + ".signature.json");
    EXPECT_EQ(printed.contains("schema"), c.form2);
    if (c.form2) {
      EXPECT_EQ(r.Schema, 1);
      EXPECT_EQ(r.Product, "Pellory");
      EXPECT_EQ(r.Channel, "stable");
      EXPECT_EQ(r.MinimumVersion, "0.0.0");
      EXPECT_EQ(r.SourceCommit.size(), 40u);
    } else {
      EXPECT_TRUE(r.Product.empty() && r.Channel.empty() && r.SourceCommit.empty() &&
                  r.MinimumVersion.empty());
    }
    EXPECT_EQ(Call("GET", r.DownloadURL).body, exe);
    EXPECT_EQ(*json::Parse(Call("GET", r.SignatureURL).body), printed);
  }
  // Without --key, the build's development key signs: the key built into the programs verifies
  // its records (a build given only a public key names no signing key).
  std::string out, err;
  const int code = Cli({"companion", "publish", broker_dir_, "--exe", File("dev", "dev"),
                        "--version", "3.3.0", "--platform", "windows"},
                       &out, &err);
  if (code != 1 || err.find("no companion signing key") == std::string::npos) {
    ASSERT_EQ(code, 0) << err;
    portableupdate::Release built;
    ASSERT_TRUE(json::Unmarshal(out, built).ok()) << out;
    EXPECT_TRUE(portableupdate::VerifyRecord(built, portableupdate::kPelloryUpdatePublicKey).ok());
  }

  // The newest companion of a target is the one offered.
  const Json m = Publish("agent", Bundle("zelkaro-agent", "agent"), "1.0.0");
  PublishCompanion("newest", "3.2.0-rc.1");
  Answer b = Bootstrap(m);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.doc["pellory"]["version"], "3.2.0-rc.1");
  EXPECT_EQ(b.doc["pellory"]["sha256"], base::Sha256Hex("newest"));

  struct Refused {
    const char* name;
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {"a version the record refuses",
       {"companion", "publish", broker_dir_, "--exe", File("x", "x"), "--version", "3.1", "--key",
        key_file_},
       1},
      {"a key that is no Ed25519 key",
       {"companion", "publish", broker_dir_, "--exe", File("x", "x"), "--version", "3.1.0", "--key",
        fs::Join(broker_dir_, kCaKeyFile)},
       1},
      {"form 3",
       {"companion", "publish", broker_dir_, "--exe", File("x", "x"), "--version", "3.1.0", "--key",
        key_file_, "--form", "3"},
       2},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cli(c.args), c.code);
  }
}

TEST_F(ReleaseChannelTest, HealthProofsAskTheAgentAndForceTheWatchdogReleaseOnce) {
  const Json m = Publish("agent", Bundle("zelkaro-agent", "agent"), "0.9.0");
  Json proof = Proof(m, false);
  EXPECT_EQ(proof["expected_agent_version"], "0.9.0");
  EXPECT_EQ(proof["agent_online"], false);
  EXPECT_EQ(proof["observed_agent_version"], "");
  EXPECT_EQ(proof["read_only_succeeded"], false);
  EXPECT_EQ(proof["watchdog_healthy"], false);

  auto agent_conn = agent_.Connect(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(agent_conn.ok()) << agent_conn.error().Text();
  AnsweringAgent agent(std::move(agent_conn).value());
  auto watchdog = agent_.ConnectRecovery(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(watchdog.ok()) << watchdog.error().Text();
  ASSERT_TRUE(AwaitLogged("agent accepted agent_id=\"a_release\"", 1));
  ASSERT_TRUE(AwaitLogged("watchdog accepted agent_id=\"a_release\"", 1));
  proof = Proof(m, false);
  EXPECT_EQ(proof["agent_online"], true);
  EXPECT_EQ(proof["observed_agent_version"], "0.9.0");
  EXPECT_EQ(proof["observed_agent_build"], "unavailable");
  EXPECT_EQ(proof["read_only_succeeded"], true);
  EXPECT_EQ(proof["watchdog_healthy"], true);
  ASSERT_FALSE(agent.Jobs().empty());
  EXPECT_EQ(agent.Jobs().back().Profile, "status");

  // The proof switch fails the read-only check without asking the agent.
  ASSERT_EQ(Cli({"release", "proof", broker_dir_, "fail"}), 0);
  const size_t asked = agent.Jobs().size();
  proof = Proof(m, false);
  EXPECT_EQ(proof["read_only_succeeded"], false);
  EXPECT_EQ(proof["agent_online"], true);
  EXPECT_EQ(agent.Jobs().size(), asked);
  EXPECT_TRUE(Logged("read-only check failed by the proof switch"));
  ASSERT_EQ(Cli({"release", "proof", broker_dir_, "pass"}), 0);
  EXPECT_EQ(Proof(m, false)["read_only_succeeded"], true);

  // Without a watchdog release, forcing changes nothing.
  EXPECT_EQ(Proof(m, true)["watchdog_healthy"], true);

  // With one, the first forcing proof sends it to the agent, signed with the watchdog key; the
  // watchdog counts as healthy once the update succeeded and a watchdog connected after it.
  const std::string archive = Bundle("zelkaro-watchdog", "watchdog 0.9.1");
  const Json wd = Publish("watchdog", archive, "0.9.1");
  EXPECT_EQ(Proof(m, true)["watchdog_healthy"], false);
  auto updates = [&] {
    std::vector<wire::JobRequest> found;
    for (const auto& j : agent.Jobs()) {
      if (j.Profile == "watchdog.update") found.push_back(j);
    }
    return found;
  };
  ASSERT_EQ(updates().size(), 1u);
  const wire::JobRequest update = updates().front();
  EXPECT_EQ(update.DataBase64, base::Base64Encode(*fs::ReadFile(archive)));
  EXPECT_EQ(update.SHA256, wd["sha256"]);
  EXPECT_EQ(update.SignatureBase64, wd["signature_base64"]);
  EXPECT_TRUE(
      SignedWith(Json{{"sha256", update.SHA256}, {"signature_base64", update.SignatureBase64}},
                 fs::Join(broker_dir_, kWatchdogUpdatePublicKeyFile)));
  // The next proof's status job is answered after the update: the update has its result, but
  // the watchdog connected before it was sent.
  proof = Proof(m, true);
  EXPECT_EQ(proof["read_only_succeeded"], true);
  EXPECT_EQ(proof["watchdog_healthy"], false);
  EXPECT_TRUE(Logged("no watchdog connected since it was sent"));
  auto replaced = agent_.ConnectRecovery(broker_->ListenAddress(), ca_pem_);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Text();
  ASSERT_TRUE(AwaitLogged("watchdog accepted agent_id=\"a_release\"", 2));
  EXPECT_EQ(Proof(m, true)["watchdog_healthy"], true);
  EXPECT_EQ(Proof(m, false)["watchdog_healthy"], true);
  EXPECT_EQ(updates().size(), 1u);  // sent once
}

TEST_F(ReleaseChannelTest, ReportedResultsAreStoredAndListed) {
  struct Case {
    const char* name;
    Json body;
    int status;
  } cases[] = {
      {"a success",
       Json{{"architecture", "amd64"},
            {"channel", "agent"},
            {"platform", "windows"},
            {"reason", ""},
            {"release_id", "rel_1"},
            {"state", "succeeded"},
            {"version", "1.0.0"}},
       200},
      {"a failure",
       Json{{"architecture", "amd64"},
            {"channel", "agent-watchdog"},
            {"platform", "windows"},
            {"reason", "updated Agent did not pass Broker health proof before timeout"},
            {"release_id", "rel_2"},
            {"state", "failed"},
            {"version", "1.0.1"}},
       200},
      {"an unknown state", Json{{"channel", "agent"}, {"state", "done"}}, 400},
      {"an unknown channel", Json{{"channel", "config"}, {"state", "failed"}}, 400},
      {"not an object", Json::array(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", wire::kPathReleaseResults, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.doc, Json::object());
    }
  }
  std::string out;
  ASSERT_EQ(Cli({"release", "results", broker_dir_}, &out), 0);
  auto listed = json::Parse(out);
  ASSERT_TRUE(listed.ok()) << out;
  ASSERT_EQ(listed->size(), 2u) << out;
  for (size_t i = 0; i < 2; ++i) {
    const Json& entry = (*listed)[i];
    const Json& sent = cases[i].body;
    EXPECT_EQ(entry["agent_id"], agent_.id);
    for (const char* key :
         {"channel", "release_id", "version", "platform", "architecture", "state", "reason"}) {
      EXPECT_EQ(entry[key], sent[key]) << key;
    }
    EXPECT_TRUE(base::Time::Parse(entry.value("received_at", "")).ok());
  }
}

// The real fake companion program against this broker.
class FakeCompanionTest : public ReleaseChannelTest {
 protected:
  struct Run {
    int code = -1;
    std::string out, err;
  };
  // Runs the program with stdin and the mode; ends it once it printed its first line.
  Run Companion(const std::string& mode, const std::string& stdin_text,
                std::vector<std::string> args) {
    platform::SetEnv("ZELKARO_FAKE_COMPANION_CA", fs::Join(broker_dir_, kRootCaFile));
    platform::SetEnv("ZELKARO_FAKE_COMPANION_MODE", mode);
    base::Context ctx;
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::Context::WithTimeout(base::Context::Background(), 60s);
    Run run;
    platform::ProcessSpec spec;
    spec.program = ZELKARO_FAKE_COMPANION_BINARY;
    spec.args = std::move(args);
    spec.stdin_text = stdin_text;
    spec.containment = platform::Containment::kProcessGroup;
    spec.limit_memory = false;
    spec.on_stdout = [&](std::string_view data) {
      run.out.append(data);
      if (run.out.find('\n') != std::string::npos) cancel();
    };
    spec.on_stderr = [&](std::string_view data) { run.err.append(data); };
    auto outcome = platform::RunProcess(ctx, spec);
    cancel();
    platform::SetEnv("ZELKARO_FAKE_COMPANION_CA", "");
    platform::SetEnv("ZELKARO_FAKE_COMPANION_MODE", "");
    EXPECT_TRUE(outcome.started) << (outcome.error ? outcome.error->Text() : "");
    EXPECT_FALSE(outcome.killed_by_context && run.out.empty())
        << "no line within 60 s; stderr: " << run.err;
    run.code = outcome.killed_by_context ? -1 : outcome.exit_code;
    return run;
  }
  std::vector<std::string> Args(const std::string& brokers) {
    return {"-broker", brokers, "-non-interactive", "-bootstrap-stdin"};
  }
};

TEST_F(FakeCompanionTest, ChecksInWithItsTokenAndStaysOnline) {
  const Json m = Publish("agent", Bundle("zelkaro-agent", "agent"), "1.0.0");
  PublishCompanion("companion", "1.0.0");
  Answer bootstrap = Bootstrap(m);
  ASSERT_EQ(bootstrap.status, 200) << bootstrap.body;
  const std::string token = bootstrap.doc["bootstrap_token"];
  const std::string sha256 = bootstrap.doc["pellory"]["sha256"];
  const std::string address = broker_->ListenAddress();

  struct Case {
    const char* name;
    std::string mode, stdin_text;
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  } cases[] = {
      {"a wrong token", "", "pbt_wrong\n", Args(address), 1, "check-in refused by " + address},
      {"exit mode", "exit", token + "\n", Args(address), 3, ""},
      {"an unknown flag",
       "",
       token + "\n",
       {"-broker", address, "-bootstrap-stdin", "-verbose"},
       2,
       "-verbose"},
      {"no -bootstrap-stdin", "", token + "\n", {"-broker", address}, 2, "-bootstrap-stdin"},
      {"a token line over 4 KiB", "", std::string(4097, 'x') + "\n", Args(address), 2, "4 KiB"},
      {"no broker answers", "", token + "\n", Args("127.0.0.1:1"), 1, "no broker answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = Companion(c.mode, c.stdin_text, c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(token), std::string::npos);
  }
  EXPECT_EQ(SessionOf(sha256), "");

  // Online: the first broker does not answer, the second takes the check-in.
  Run online = Companion("online", token + "\n", Args("127.0.0.1:1," + address));
  EXPECT_EQ(online.code, -1) << "it must stay until it is ended; stderr: " << online.err;
  const std::string id = SessionOf(sha256);
  EXPECT_TRUE(base::StartsWith(id, "pl_")) << id;
  EXPECT_EQ(online.out, "companion online pellory_id=" + id + " broker=" + address + "\n");
  EXPECT_EQ(online.out.find(token), std::string::npos);
  EXPECT_EQ(online.err.find(token), std::string::npos);
}

}  // namespace
}  // namespace zelkaro::devbroker
