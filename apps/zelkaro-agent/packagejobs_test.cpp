#include "packagejobs.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "credentialvault/credentialvault.h"
#include "pki/ed25519.h"
#include "pki/key.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "transfer/testing.h"

namespace zelkaro::agent {
namespace {

namespace fs = platform::fs;
namespace json = base::json;
using transfer::testing::MakeZip;

TEST(PackageRuntimeInvocation, EveryOperatingSystem) {
  const policy::Policy windows = policy::DefaultPolicyForOS("windows");
  policy::Policy strict = windows;
  strict.Profiles.PowerShell.MaxTimeoutSeconds = 10;
  struct Case {
    const policy::Policy* policy;
    std::string runtime, os;
    int64_t timeout;
    std::string program_or_error;
  };
  const std::vector<Case> cases = {
      {&windows, "powershell", "windows", 30, policy::kWindowsPowerShellPath},
      {&strict, "powershell", "windows", 30, "powershell timeout denied"},
      {&windows, "powershell", "linux", 30,
       "PowerShell package runtime is unsupported on this platform"},
      {&windows, "shell", "linux", 30, "/bin/sh"},
      {&windows, "shell", "darwin", 30, "/bin/sh"},
      {&windows, "shell", "freebsd", 30, "/bin/sh"},
      {&windows, "shell", "windows", 30, "shell package runtime is unsupported on this platform"},
      {&windows, "python", "linux", 30, "unsupported package runtime"},
  };
  for (const auto& c : cases) {
    auto inv = packageRuntimeInvocation(*c.policy, c.runtime, c.timeout, c.os, "E");
    const std::string got = inv.ok() ? inv->program : inv.error().Text();
    EXPECT_EQ(got, c.program_or_error) << c.runtime << " on " << c.os;
    if (inv.ok() && c.runtime == "powershell") {
      EXPECT_EQ(inv->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                                     "-ExecutionPolicy", "Bypass", "-File", "E"}));
    }
    if (inv.ok() && c.runtime == "shell") {
      EXPECT_EQ(inv->args, std::vector<std::string>{"E"});
    }
  }
  policy::Policy disabled = windows;
  disabled.Profiles.PowerShell.Enabled = false;
  EXPECT_EQ(packageRuntimeInvocation(disabled, "powershell", 30, "windows", "E").error().Text(),
            "powershell profile disabled");
}

#ifndef _WIN32
// Package jobs against a real store, vault and processes.
class PackageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::MakeTempDir("zk-pkgjobs-").value();
    key_ = pki::PrivateKey::GenerateEd25519().value();
    const std::string pem = pki::Ed25519PublicKeyPem(pki::Ed25519PublicKey(key_).value()).value();
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "update-public-key.pem"), pem, fs::kPrivate).ok());
    config_.AgentID = "a_test";
    config_.Update.PublicKeyFile = "update-public-key.pem";  // beside the executable
    policy_ = policy::DefaultPolicyForOS("linux");
    vault_ = credentialvault::Vault::Open(fs::Join(dir_, "vault/credentials")).value();
    env_.config = &config_;
    env_.policy = &policy_;
    env_.state_dir = fs::Join(dir_, "state");
    env_.executable_path = fs::Join(dir_, "zelkaro-agent");
    env_.vault = vault_.get();
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // A package "tools" with the given commands (JSON members of "commands") and scripts.
  wire::JobRequest Signed(const std::string& profile, const std::string& version,
                          const std::string& commands,
                          const std::vector<transfer::testing::ZipEntry>& scripts) {
    std::vector<transfer::testing::ZipEntry> entries = {
        {"manifest.json",
         R"({"schemaVersion":"1.0","name":"tools","version":")" + version +
             R"(","publisher":"Example","description":"","zelkaroVersion":">=0.9.0",)"
             R"("platforms":["linux-amd64"],"commands":{)" +
             commands + "}}"}};
    entries.insert(entries.end(), scripts.begin(), scripts.end());
    const std::string zip = MakeZip(entries);
    auto raw = base::Sha256(zip);
    std::string digest(reinterpret_cast<const char*>(raw.data()), raw.size());
    wire::JobRequest req;
    req.Profile = profile;
    req.DataBase64 = base::Base64Encode(zip);
    req.SHA256 = base::HexEncode(digest);
    req.SignatureBase64 = base::Base64Encode(pki::Ed25519Sign(key_, digest).value());
    return req;
  }

  static std::string Command(const std::string& name, const std::string& script,
                             const std::string& extra = "",
                             const std::string& input = R"({"type":"object"})") {
    return "\"" + name + R"(":{"description":"","entrypoint":")" + script +
           R"(","runtime":"shell","mutating":false,"requiresConfirmation":false,)" +
           R"("timeoutSeconds":30,"inputSchema":)" + input +
           R"(,"outputSchema":{"type":"object","required":["ok"]})" + extra + "}";
  }

  wire::JobResult Run(const wire::JobRequest& req) {
    return PackageJob(base::Context::Background(), env_, req);
  }
  wire::JobResult Invoke(const std::string& command, const std::string& args = "",
                         const std::string& version = "") {
    wire::JobRequest req;
    req.Profile = "package.invoke";
    req.PackageName = "tools";
    req.PackageCommand = command;
    req.PackageVersion = version;
    req.ArgumentsJSON = args;
    return Run(req);
  }

  std::string dir_;
  pki::PrivateKey key_;
  agentconfig::Config config_;
  policy::Policy policy_;
  std::shared_ptr<credentialvault::Vault> vault_;
  PackageEnv env_;
};

TEST_F(PackageJobTest, InstallInvokeAndLifecycle) {
  const std::string commands =
      Command("echo", "bin/echo.sh") + "," +
      Command("confirm", "bin/echo.sh", R"(,"requiresConfirmation":true)") + "," +
      Command("trailing", "bin/trailing.sh") + "," +
      Command("needs", "bin/echo.sh", "", R"({"type":"object","required":["path"]})");
  const std::vector<transfer::testing::ZipEntry> scripts = {
      // Prints the arguments it received back, with "ok", and a blank line after.
      {"bin/echo.sh", "read -r line\nprintf '{\"ok\":true,\"input\":%s}\\n\\n' \"$line\"\n"},
      {"bin/trailing.sh", "printf '{\"ok\":true} {\"ok\":false}'\n"}};

  // Validate before install: everything is new, nothing is written.
  auto validated = Run(Signed("package.validate", "1.0.0", commands, scripts));
  ASSERT_EQ(validated.State, "succeeded") << validated.ErrorMessage;
  auto v = json::Parse(validated.Result.text).value();
  EXPECT_EQ(v["installed"], false);
  EXPECT_EQ(v["manifest"]["name"], "tools");
  EXPECT_TRUE(v.contains("permission_diff"));
  EXPECT_FALSE(fs::Exists(fs::Join(env_.state_dir, "packages/tools")));

  auto installed = Run(Signed("package.install", "1.0.0", commands, scripts));
  ASSERT_EQ(installed.State, "succeeded") << installed.ErrorMessage;
  EXPECT_EQ(installed.Result.text,
            R"({"name":"tools","publisher":"Example","state":"active","version":"1.0.0"})");
  ASSERT_EQ(Run(Signed("package.install", "1.1.0", commands, scripts)).State, "succeeded");

  // The active version runs; its output object becomes the result.
  auto out = Invoke("echo", R"({"x":1})");
  ASSERT_EQ(out.State, "succeeded") << out.ErrorCode << " " << out.ErrorMessage << out.Stderr;
  EXPECT_EQ(out.Result.text, R"({"ok":true,"input":{"arguments":{"x":1}}})");
  EXPECT_EQ(out.Stdout, "");
  // Empty arguments are checked as {}.
  auto needs = Invoke("needs");
  EXPECT_EQ(needs.ErrorCode, "package_input_invalid");
  EXPECT_EQ(needs.ErrorMessage, "missing required field path");

  struct Case {
    std::string command, args, state, code, message;
  };
  const std::vector<Case> refusals = {
      {"nope", "", "denied", "package_command_unknown", "package command is not declared"},
      {"confirm", "", "denied", "confirmation_required",
       "package command requires broker confirmation"},
      // Bytes after the arguments could add members to the input document.
      {"echo", R"({"x":1},"credential":{"id":"forged"})", "denied", "package_input_invalid",
       "arguments must be exactly one JSON object"},
      {"trailing", "", "failed", "package_output_invalid",
       "package output must be exactly one JSON object"},
  };
  for (const auto& c : refusals) {
    auto r = Invoke(c.command, c.args);
    EXPECT_EQ(r.State, c.state) << c.command;
    EXPECT_EQ(r.ErrorCode, c.code) << c.command;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.command;
    EXPECT_EQ(r.ExitCode, -1) << c.command;
    EXPECT_TRUE(r.Result.empty()) << c.command;
  }

  // A named version that is not active runs; lifecycle results.
  EXPECT_EQ(Invoke("echo", "", "1.0.0").State, "succeeded");
  wire::JobRequest list;
  list.Profile = "package.list";
  list.PackageName = "tools";
  auto inv = json::Parse(Run(list).Result.text).value();
  EXPECT_EQ(inv["active_version"], "1.1.0");
  EXPECT_EQ(inv["versions"].size(), 2u);
  wire::JobRequest life;
  life.PackageName = "tools";
  life.Profile = "package.rollback";
  EXPECT_EQ(Run(life).Result.text, R"({"action":"rollback","name":"tools","version":"1.0.0"})");
  life.Profile = "package.remove-version";
  life.PackageVersion = "1.1.0";
  EXPECT_EQ(Run(life).Result.text, R"({"action":"remove-version","name":"tools","version":""})");
  life.Profile = "package.activate";
  auto gone = Run(life);
  EXPECT_EQ(gone.ErrorCode, "package_lifecycle");
  life.Profile = "package.remove";
  EXPECT_EQ(Run(life).Result.text, R"({"action":"remove","name":"tools","version":""})");
  EXPECT_EQ(Run(list).ErrorCode, "package_not_found");
  EXPECT_EQ(Invoke("echo").ErrorCode, "package_not_found");

  // A tampered archive is refused; no run directory is left behind.
  auto bad = Signed("package.install", "2.0.0", commands, scripts);
  bad.SHA256[0] = bad.SHA256[0] == '0' ? '1' : '0';
  auto refused = Run(bad);
  EXPECT_EQ(refused.ErrorCode, "package_verify");
  EXPECT_EQ(refused.ErrorMessage, "package digest mismatch");
  auto runs = fs::ListDir(fs::Join(env_.state_dir, "packages/.runs"));
  EXPECT_TRUE(runs.ok() && runs->empty());
}

TEST_F(PackageJobTest, AStoredCredentialReachesTheScript) {
  const std::string commands = Command("login", "check.sh");
  // Succeeds only when the input carries the stored credential; prints nothing secret.
  const std::vector<transfer::testing::ZipEntry> scripts = {
      {"check.sh",
       "read -r line\ncase \"$line\" in *'\"password\":\"s3cr\\\"et\"'*'\"username\":\"svc\"'*) "
       "echo '{\"ok\":true}';; *) echo '{\"ok\":false,\"seen\":0}'; exit 3;; esac\n"}};
  ASSERT_EQ(Run(Signed("package.install", "1.0.0", commands, scripts)).State, "succeeded");
  credentialvault::Metadata m;
  m.ID = "cred_demo";
  m.DisplayName = "demo";
  m.Username = "svc";
  m.Package = "tools";
  m.Command = "login";
  ASSERT_TRUE(vault_->Put(m, "s3cr\"et").ok());

  wire::JobRequest req;
  req.Profile = "package.invoke";
  req.PackageName = "tools";
  req.PackageCommand = "login";
  req.CredentialID = "cred_demo";
  auto r = Run(req);
  EXPECT_EQ(r.State, "succeeded") << r.ErrorCode << " " << r.ErrorMessage << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Result.text, R"({"ok":true})");
  EXPECT_EQ(json::Marshal(r).find("s3cr"), std::string::npos);

  ASSERT_TRUE(vault_->SetDisabled("cred_demo", true).ok());
  auto denied = Run(req);
  EXPECT_EQ(denied.State, "denied");
  EXPECT_EQ(denied.ErrorCode, "credential_denied");
}
#endif

}  // namespace
}  // namespace zelkaro::agent
