// File jobs end to end: the development broker sends file.upload and file.download jobs to the
// real agent, inline and through its transfer endpoints.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"
#include "transfer/testing.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
using base::json::Json;

// "key=value" out of a "transfer put" line.
std::string FieldOf(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

TEST(FileJobsTest, UploadsAndDownloadsInlineAndThroughTransfers) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_files", broker);
  const std::string root = tmp.Sub("data");
  ASSERT_TRUE(fs::MkdirAll(root, fs::kPrivate).ok());
  WriteAgentConfig(agent.ConfigPath(), agent.id(), broker.Port(),
                   R"({"enabled": true, "roots": [")" + root + R"("], "max_bytes": 104857600})");
  Proc& proc = agent.Start();
  ASSERT_NE(proc.WaitFor("connected operating_mode", 60s), std::string::npos) << proc.Output();
  auto job = [&](std::vector<std::string> args) {
    args.insert(args.begin(), agent.id());
    args.insert(args.end(), {"--timeout", "120"});
    return Parse(broker.Cli("job", args));
  };

  // Inline upload.
  const std::string small = tmp.Sub("small.txt");
  ASSERT_TRUE(fs::WriteFile(small, "inline bytes", fs::kPrivate).ok());
  Json up = job({"--profile", "file.upload", "--path", root + "/in/a.txt", "--data-file", small});
  ASSERT_EQ(up["state"], "succeeded") << up;
  EXPECT_EQ(*fs::ReadFile(root + "/in/a.txt"), "inline bytes");

  // Upload through a transfer of the broker: fetched, staged, installed, staged file gone.
  std::string big(9 * 1024 * 1024 + 3, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string big_path = tmp.Sub("big.bin");
  ASSERT_TRUE(fs::WriteFile(big_path, big, fs::kPrivate).ok());
  auto put = RunCommand(
      {BrokerBin(), "transfer", "put", broker.dir(), big_path, "--agent", agent.id()}, {});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  const std::string id = FieldOf(put.out, "transfer_id");
  Json staged =
      job({"--profile", "file.upload", "--path", root + "/in/big.bin", "--transfer-id", id,
           "--transfer-size", FieldOf(put.out, "size"), "--sha256", FieldOf(put.out, "sha256")});
  ASSERT_EQ(staged["state"], "succeeded") << staged;
  EXPECT_EQ(staged["transfer_id"], id);
  EXPECT_EQ(*fs::ReadFile(root + "/in/big.bin"), big);
  EXPECT_TRUE(fs::ListDir(agent.StateDir() + "/transfers")->empty());
  // A wrong hash fails before the dispatcher: nothing recorded, nothing written.
  Json bad = job({"--profile", "file.upload", "--path", root + "/in/bad.bin", "--transfer-id", id,
                  "--sha256", base::Sha256Hex("other")});
  EXPECT_EQ(bad["state"], "failed") << bad;
  EXPECT_EQ(bad["error_code"], "transfer_fetch_failed");
  EXPECT_EQ(bad["error_message"], "transfer hash mismatch");
  EXPECT_FALSE(fs::Exists(root + "/in/bad.bin"));

  // A folder downloaded as a ZIP, published to the broker in chunks.
  Json down = job({"--profile", "file.download", "--path", root + "/in", "--archive"});
  ASSERT_EQ(down["state"], "succeeded") << down;
  const std::string tid = down["transfer_id"].get<std::string>();
  EXPECT_EQ(tid.rfind("tr_", 0), 0u);
  const std::string zip_out = tmp.Sub("down.zip");
  auto get = RunCommand({BrokerBin(), "transfer", "get", broker.dir(), tid, zip_out}, {});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  const std::string zip = *fs::ReadFile(zip_out);
  EXPECT_EQ(base::Sha256Hex(zip), down["sha256"]);
  EXPECT_EQ(static_cast<int64_t>(zip.size()), down["transfer_size"].get<int64_t>());
  EXPECT_EQ(transfer::testing::ZipNames(zip), (std::vector<std::string>{"a.txt", "big.bin"}));

  // An archive entry that climbs out of its folder is refused with nothing written outside.
  const std::string evil = tmp.Sub("evil.zip");
  ASSERT_TRUE(fs::WriteFile(evil, transfer::testing::MakeZip({{"ok.txt", "ok"}, {"../x", "x"}}),
                            fs::kPrivate)
                  .ok());
  Json refused = job(
      {"--profile", "file.upload", "--path", root + "/unpacked", "--archive", "--data-file", evil});
  EXPECT_EQ(refused["state"], "failed") << refused;
  EXPECT_EQ(refused["error_code"], "transfer_failed");
  EXPECT_EQ(refused["error_message"], "archive path traversal");
  EXPECT_TRUE(fs::Exists(root + "/unpacked/ok.txt"));
  EXPECT_FALSE(fs::Exists(root + "/x"));

  // Outside the roots.
  Json outside = job({"--profile", "file.download", "--path", tmp.Sub("small.txt")});
  EXPECT_EQ(outside["error_message"], "path is outside configured transfer roots") << outside;
}

}  // namespace
}  // namespace zelkaro::itest
