// Credential jobs end to end: the development broker seals passwords to the real agent's
// transport key; no password shows anywhere but in the agent's protected vault files.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "credentialcrypto/credentialcrypto.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
using base::json::Json;

// Every byte under dir, file by file.
std::string AllBytes(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto bytes = fs::ReadFile(e.path().string());
    // A running broker replaces its files by renaming a temporary one over them: a temporary
    // file listed a moment ago may be gone; what it became is read under its own name.
    if (!bytes.ok() && bytes.error().Kind() == base::ErrorKind::kNotExist) continue;
    EXPECT_TRUE(bytes.ok()) << e.path() << ": " << bytes.error().Text();
    if (bytes.ok()) all += *bytes;
  }
  return all;
}

TEST(CredentialJobsTest, SealedPasswordsNeverShowInTheClear) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_creds", broker);
  Proc& proc = agent.Start();
  ASSERT_NE(proc.WaitFor("connected operating_mode", 60s), std::string::npos) << proc.Output();

  const std::string first_pw = "Fir5t-It-Pa55-Kq2";
  const std::string second_pw = "Sec0nd-It-Pa55-Vn8";
  const std::string junk_pw = "Junk-It-Pa55-Hx5";
  const std::string pw_file = tmp.Sub("pw");
  auto credential = [&](std::vector<std::string> args, const std::string& password = "") {
    if (!password.empty()) {
      EXPECT_TRUE(fs::WriteFile(pw_file, password + "\n", fs::kPrivate).ok());
      args.insert(args.end(), {"--password-file", pw_file});
    }
    args.insert(args.begin(), agent.id());
    return Parse(broker.Cli("credential", args));
  };

  Json created = credential({"create", "--id", "cred_itest", "--name", "It", "--username", "svc-it",
                             "--package", "tools", "--command", "run"},
                            first_pw);
  ASSERT_EQ(created["state"], "succeeded") << created;
  EXPECT_EQ(created["result"]["username"], "svc-it");
  Json rotated = credential({"rotate", "--id", "cred_itest", "--username", "svc-it2"}, second_pw);
  ASSERT_EQ(rotated["state"], "succeeded") << rotated;

  // An envelope whose plaintext is not JSON: the parser's message would quote the password.
  auto agents = Parse(broker.Cli("agents", {}));
  const std::string key = agents[0]["last_hello"]["agent"]["credential_public_key"];
  auto form = credentialcrypto::Seal(key, "{\"password\": " + junk_pw);
  ASSERT_TRUE(form.ok());
  Json req{{"profile", "credential.create"}, {"credential_id", "cred_junk"},
           {"credential_username", "u"},     {"package_name", "p"},
           {"package_command", "c"},         {"credential_envelope", *form}};
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("req.json"), base::json::Dump(req), fs::kPrivate).ok());
  Json junk = Parse(broker.Cli("job", {agent.id(), "--request-file", tmp.Sub("req.json")}));
  EXPECT_EQ(junk["state"], "failed") << junk;
  EXPECT_EQ(junk["error_code"], "credential_create");

  Json list = credential({"list"});
  ASSERT_EQ(list["state"], "succeeded") << list;
  ASSERT_EQ(list["result"].size(), 1u);
  EXPECT_EQ(list["result"][0]["version"], 2);
  Json disabled = credential({"disable", "--id", "cred_itest"});
  EXPECT_EQ(disabled["result"]["disabled"], true) << disabled;
  // Flag mistakes never reach the agent.
  EXPECT_EQ(broker.Cli("credential", {agent.id(), "create", "--id", "cred_x"}).exit_code, 2);
  EXPECT_EQ(broker.Cli("credential", {agent.id(), "show"}).exit_code, 2);

  const std::string results = broker.Cli("results", {agent.id()}).out;
  ASSERT_NE(results.find("svc-it2"), std::string::npos);
  agent.Kill();
  const std::string ledger = AllBytes(agent.StateDir());  // jobs.db, agent.log, the vault
  ASSERT_NE(ledger.find("svc-it2"), std::string::npos);
  const std::string broker_files = AllBytes(broker.dir());
  for (const std::string& pw : {first_pw, second_pw, junk_pw}) {
    EXPECT_EQ(results.find(pw), std::string::npos) << pw;
    EXPECT_EQ(ledger.find(pw), std::string::npos) << pw;
    EXPECT_EQ(broker_files.find(pw), std::string::npos) << pw;
    EXPECT_EQ(proc.Output().find(pw), std::string::npos) << pw;
    EXPECT_EQ(broker.proc().Output().find(pw), std::string::npos) << pw;
  }
}

}  // namespace
}  // namespace zelkaro::itest
