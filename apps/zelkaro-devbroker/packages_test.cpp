// Package building and signing against the agent's own verification, the signing key made by
// init, and the error report endpoint over mutual TLS.
#include "packages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "broker.h"
#include "material.h"
#include "packagekit/store.h"
#include "pki/ed25519.h"
#include "platform/fs.h"
#include "test_agent.h"
#include "transfer/testing.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using testing::TestAgent;
using transfer::testing::MakeZip;
using transfer::testing::ZipNames;

constexpr const char* kManifest = R"({
  "schemaVersion": "1.0", "name": "unit-tools", "version": "2.1.0", "publisher": "Unit",
  "description": "", "zelkaroVersion": ">=0.9.0", "platforms": ["linux-amd64"],
  "commands": {"run": {"description": "", "entrypoint": "bin/run.sh", "runtime": "shell",
    "mutating": false, "requiresConfirmation": false, "timeoutSeconds": 10,
    "inputSchema": {"type": "object"}, "outputSchema": {"type": "object"}}}})";

class PackagesTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_ = *fs::MakeTempDir("devbroker-packages-");
    broker_dir_ = fs::Join(tmp_, "broker");
    std::ostringstream ignored;
    ASSERT_TRUE(Init(broker_dir_, ignored).ok());
    folder_ = fs::Join(tmp_, "pkg");
    Write("manifest.json", kManifest);
    Write("bin/run.sh", "echo '{}'\n");
    Write("docs/readme.txt", "read me\n");
  }
  void TearDown() override { (void)fs::RemoveAll(tmp_); }

  void Write(const std::string& rel, const std::string& data) {
    const std::string path = fs::Join(folder_, rel);
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), fs::kPrivate).ok());
    ASSERT_TRUE(fs::WriteFile(path, data, fs::kPrivate).ok());
  }

  std::string tmp_, broker_dir_, folder_;
};

TEST_F(PackagesTest, InitMakesASigningKeyWhosePublicHalfVerifiesSignedPackages) {
  EXPECT_EQ(fs::Stat(fs::Join(broker_dir_, kSigningKeyFile))->mode, 0600);
  const std::string public_pem = *fs::ReadFile(fs::Join(broker_dir_, kUpdatePublicKeyFile));
  std::ostringstream again;
  ASSERT_TRUE(Init(broker_dir_, again).ok());
  EXPECT_NE(again.str().find("kept " + fs::Join(broker_dir_, kSigningKeyFile)), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(fs::Join(broker_dir_, kUpdatePublicKeyFile)), public_pem);
  // The key never shows in init's output.
  EXPECT_EQ(again.str().find("PRIVATE KEY"), std::string::npos);

  const std::string zip = fs::Join(tmp_, "out.zip");
  ASSERT_TRUE(BuildPackage(folder_, zip).ok());
  const std::string archive = *fs::ReadFile(zip);
  auto signed_package = SignPackage(broker_dir_, archive);
  ASSERT_TRUE(signed_package.ok()) << signed_package.error().Text();
  EXPECT_EQ(signed_package->SHA256, base::Sha256Hex(archive));
  // The agent's verification with the installed public key file.
  auto verified =
      packagekit::verifySignedPackageBytes(public_pem, std::make_shared<const std::string>(archive),
                                           signed_package->SHA256, signed_package->SignatureBase64);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  EXPECT_EQ(verified->manifest.Name, "unit-tools");
  // A key made by another broker does not verify it.
  const std::string other = fs::Join(tmp_, "other");
  ASSERT_TRUE(Init(other, again).ok());
  auto foreign =
      packagekit::verifySignedPackageBytes(*fs::ReadFile(fs::Join(other, kUpdatePublicKeyFile)),
                                           std::make_shared<const std::string>(archive),
                                           signed_package->SHA256, signed_package->SignatureBase64);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "package signature rejected");
}

TEST_F(PackagesTest, BuildWritesTheFolderInNameOrderTheSameEveryTime) {
  const std::string a = fs::Join(tmp_, "a.zip"), b = fs::Join(tmp_, "b.zip");
  auto manifest = BuildPackage(folder_, a);
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  EXPECT_EQ(manifest->Version, "2.1.0");
  EXPECT_EQ(ZipNames(*fs::ReadFile(a)),
            (std::vector<std::string>{"bin/run.sh", "docs/readme.txt", "manifest.json"}));
  ASSERT_TRUE(BuildPackage(folder_, b).ok());
  EXPECT_EQ(*fs::ReadFile(a), *fs::ReadFile(b));
}

TEST_F(PackagesTest, BuildRefusesWhatAgentsWouldRefuse) {
  struct Case {
    const char* name;
    std::function<void(PackagesTest&)> change;
    const char* want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"no manifest",
       [](PackagesTest& t) { (void)fs::Remove(fs::Join(t.folder_, "manifest.json")); },
       "has no manifest.json"},
      {"invalid manifest",
       [](PackagesTest& t) { t.Write("manifest.json", R"({"schemaVersion": "2.0"})"); },
       "manifest.json: "},
      {"missing entrypoint",
       [](PackagesTest& t) { (void)fs::Remove(fs::Join(t.folder_, "bin/run.sh")); },
       "entrypoint \"bin/run.sh\" is not in the folder"},
      {"link",
       [](PackagesTest& t) {
         std::filesystem::create_symlink("/etc/passwd", fs::Join(t.folder_, "docs/passwd"));
       },
       "link \"docs/passwd\" refused"},
      {"reserved name", [](PackagesTest& t) { t.Write(".signature.json", "{}"); },
       "\".signature.json\" is a reserved name"},
      {"backslash", [](PackagesTest& t) { t.Write("docs/a\\b.txt", "x"); },
       "is not allowed in a package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.change(*this);
    const std::string out = fs::Join(tmp_, "out.zip");
    auto built = BuildPackage(folder_, out);
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().Text().find(c.want), std::string::npos) << built.error().Text();
    EXPECT_FALSE(fs::Exists(out));
  }
}

TEST_F(PackagesTest, SignRefusesArchivesAgentsWouldRefuse) {
  const std::string with_dir = MakeZip({{"manifest.json", kManifest},
                                        {"bin/", "", transfer::testing::ZipEntry::kDirectory},
                                        {"bin/run.sh", "echo '{}'\n"}});
  auto refused = SignPackage(broker_dir_, with_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("agents would refuse this package: ", 0), 0u)
      << refused.error().Text();
  EXPECT_FALSE(SignPackage(broker_dir_, MakeZip({{"bin/run.sh", "echo '{}'\n"}})).ok());
}

TEST_F(PackagesTest, ErrorReportsNeedTheAgentCertificateAndAreBounded) {
  BrokerOptions o;
  o.dir = broker_dir_;
  o.listen_port = 0;
  o.auto_approve = true;
  o.log = [](const std::string&) {};
  auto broker = Broker::Start(std::move(o));
  ASSERT_TRUE(broker.ok()) << broker.error().Text();
  const std::string ca = *fs::ReadFile(fs::Join(broker_dir_, kRootCaFile));
  TestAgent agent = TestAgent::Create("a_reporter");
  ASSERT_TRUE(agent.Enroll((*broker)->ListenAddress(), ca).ok());
  auto post = [&](const std::string& body, bool with_cert) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://" + (*broker)->ListenAddress() + "/v1/email/package-error";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    net::TlsClientConfig tls = agent.Tls(ca, with_cert);
    tls.server_name = "localhost";
    auto res = net::HttpsDo(base::Context::Background(), tls, req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? res->status : 0;
  };
  const std::string good = R"({"command":"run","package":"unit-tools","report":"Agent: x\nboom"})";
  struct Case {
    const char* name;
    std::string body;
    bool with_cert;
    int want;
  };
  const std::vector<Case> cases = {
      {"no client certificate", good, false, 401},
      {"unknown key", R"({"command":"run","package":"unit-tools","report":"r","x":1})", true, 400},
      {"bad package name", R"({"command":"run","package":"../x","report":"r"})", true, 400},
      {"not JSON", "report", true, 400},
      {"too large",
       json::Dump(json::Json{{"command", "run"},
                             {"package", "unit-tools"},
                             {"report", std::string(kPackageErrorBodyLimit, 'x')}}),
       true, 413},
      {"accepted", good, true, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body, c.with_cert), c.want) << c.name;

  auto stored = ReadPackageErrors(broker_dir_);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].AgentID, "a_reporter");
  EXPECT_EQ((*stored)[0].Package, "unit-tools");
  EXPECT_EQ((*stored)[0].Command, "run");
  EXPECT_EQ((*stored)[0].Report, "Agent: x\nboom");
  EXPECT_EQ(fs::Stat(fs::Join(broker_dir_, kPackageErrorsFile))->mode, 0600);
}

}  // namespace
}  // namespace zelkaro::devbroker
