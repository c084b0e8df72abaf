// Command packages end to end: the development broker builds and signs packages and sends them
// to the real agent over mutual TLS, which installs, runs and rolls them back, and reports a
// failing command to the broker.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
using base::json::Json;

// A package folder of "it-tools" at version: "which" prints the version, "broken" fails and
// reports it. extra_bytes adds a data file of that many incompressible bytes.
std::string WritePackage(const TempDir& tmp, const std::string& version, size_t extra_bytes = 0) {
  const std::string dir = tmp.Sub("pkg-" + version);
  EXPECT_TRUE(fs::MkdirAll(fs::Join(dir, "bin"), fs::kPrivate).ok());
  const std::string manifest = R"({
    "schemaVersion": "1.0", "name": "it-tools", "version": ")" +
                               version + R"(", "publisher": "Integration",
    "description": "", "zelkaroVersion": ">=0.9.0", "platforms": ["linux-amd64"],
    "commands": {
      "which": {"description": "", "entrypoint": "bin/which.sh", "runtime": "shell",
                "mutating": false, "requiresConfirmation": false, "timeoutSeconds": 30,
                "inputSchema": {"type": "object"},
                "outputSchema": {"type": "object", "required": ["version"]}},
      "broken": {"description": "", "entrypoint": "bin/broken.sh", "runtime": "shell",
                 "mutating": false, "requiresConfirmation": false, "timeoutSeconds": 30,
                 "emailErrors": true, "inputSchema": {"type": "object"},
                 "outputSchema": {"type": "object"}}
    }})";
  EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "manifest.json"), manifest, fs::kPrivate).ok());
  EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "bin/which.sh"),
                            "echo '{\"version\":\"" + version + "\"}'\n", fs::kPrivate)
                  .ok());
  EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "bin/broken.sh"), "echo 'no luck here' >&2\nexit 7\n",
                            fs::kPrivate)
                  .ok());
  if (extra_bytes > 0) {
    EXPECT_TRUE(
        fs::WriteFile(fs::Join(dir, "data.bin"), base::RandomBytes(extra_bytes), fs::kPrivate)
            .ok());
  }
  return dir;
}

TEST(PackageJobsTest, InstallInvokeRollbackAndErrorReport) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_packages", broker);
  // The trust key is the broker's public package key, installed beside agent.json.
  ASSERT_TRUE(agent.TrustPackageKey(broker).ok());
  // The error report finds the broker CA here (the agent runs from the build directory).
  Proc& proc = agent.Start({}, {"ZELKARO_CA_FILE=" + agent.CaPath()});
  ASSERT_NE(proc.WaitFor("connected operating_mode", 60s), std::string::npos) << proc.Output();

  auto build = [&](const std::string& version, size_t extra_bytes) {
    const std::string zip = tmp.Sub("it-tools-" + version + ".zip");
    CommandResult r =
        RunCommand({BrokerBin(), "package", "build", WritePackage(tmp, version, extra_bytes), zip});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("name=it-tools version=" + version), std::string::npos) << r.out;
    return zip;
  };
  auto job = [&](std::vector<std::string> args) {
    args.insert(args.begin(), agent.id());
    return Parse(broker.Cli("job", args));
  };
  auto install = [&](const std::string& zip) {
    return job({"--profile", "package.install", "--package-file", zip});
  };
  auto which = [&]() {
    Json r = job({"--profile", "package.invoke", "--package-name", "it-tools", "--package-command",
                  "which"});
    EXPECT_EQ(r["state"], "succeeded") << r;
    return r["result"].value("version", "");
  };

  Json first = install(build("1.0.0", 0));
  ASSERT_EQ(first["state"], "succeeded") << first;
  EXPECT_EQ(first["result"]["version"], "1.0.0");
  EXPECT_EQ(which(), "1.0.0");

  // Above the inline limit the archive travels as a transfer the agent fetches.
  const std::string big = build("1.1.0", (8 << 20) + 4096);
  Json second = install(big);
  ASSERT_EQ(second["state"], "succeeded") << second;
  EXPECT_EQ(second["result"]["version"], "1.1.0");
  Json deliveries = Parse(broker.Cli("jobs", {agent.id()}));
  ASSERT_FALSE(deliveries.empty());
  const Json& sent = deliveries.back()["request"];
  EXPECT_TRUE(base::StartsWith(sent.value("transfer_id", ""), "tr_")) << sent.dump();
  EXPECT_FALSE(sent.contains("data_base64"));
  EXPECT_EQ(which(), "1.1.0");

  Json rolled = job({"--profile", "package.rollback", "--package-name", "it-tools"});
  ASSERT_EQ(rolled["state"], "succeeded") << rolled;
  EXPECT_EQ(rolled["result"]["version"], "1.0.0");
  EXPECT_EQ(which(), "1.0.0");
  Json list = job({"--profile", "package.list", "--package-name", "it-tools"});
  EXPECT_EQ(list["result"]["active_version"], "1.0.0") << list;
  EXPECT_EQ(list["result"]["versions"].size(), 2u);

  // A failing command with emailErrors: the agent posts the report with its client certificate.
  Json broken = job(
      {"--profile", "package.invoke", "--package-name", "it-tools", "--package-command", "broken"});
  EXPECT_EQ(broken["state"], "failed") << broken;
  EXPECT_EQ(broken["exit_code"], 7);
  Json reports;
  EXPECT_TRUE(Eventually(
      [&] {
        reports = Parse(RunCommand({BrokerBin(), "package", "errors", broker.dir()}));
        return reports.is_array() && !reports.empty();
      },
      30s))
      << reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["agent_id"], agent.id());
  EXPECT_EQ(reports[0]["package"], "it-tools");
  EXPECT_EQ(reports[0]["command"], "broken");
  EXPECT_NE(reports[0]["report"].get<std::string>().find("no luck here"), std::string::npos);
}

}  // namespace
}  // namespace zelkaro::itest
