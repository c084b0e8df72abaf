#include "releases.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "companion.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "release_broker_testing.h"

namespace zelkaro::recovery {
namespace {

namespace fs = platform::fs;

TEST(ReleaseChannelTest, BrokerBaseIsTheHttpsHostAndPortOfTheSessionURL) {
  struct Case {
    std::string url, base;
  } cases[] = {
      {"wss://broker.example:443/v1/recovery?x=1", "https://broker.example:443"},
      {"wss://broker.example/v1/recovery", "https://broker.example"},
      {"wss://[::1]:8443/", "https://[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto b = brokerHTTPBase(c.url);
    ASSERT_TRUE(b.ok()) << c.url;
    EXPECT_EQ(*b, c.base);
  }
  EXPECT_FALSE(brokerHTTPBase("wss://%zz/").ok());
}

TEST(ReleaseChannelTest, SafeReleaseFileNames) {
  for (const std::string& good :
       std::vector<std::string>{"zelkaro-agent-1.0.0.zip", "a", std::string(255, 'x')}) {
    EXPECT_TRUE(safeReleaseFilename(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "C:x", "a\rb", "a\nb",
                                std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(safeReleaseFilename(bad)) << bad;
  }
}

wire::OfficialUpdateMetadata GoodRelease() {
  wire::OfficialUpdateMetadata m;
  m.ReleaseID = "rel_1";
  m.Channel = wire::kChannelAgent;
  m.Version = "1.2.0";
  m.SourceCommit = std::string(40, 'a');
  m.Platform = platform::kOsName;
  m.Architecture = platform::kArchitecture;
  m.Filename = "zelkaro-agent-1.2.0.zip";
  m.Size = 10;
  m.SHA256 = std::string(64, 'b');
  m.SignatureBase64 = base::Base64Encode(std::string(64, 's'));
  m.MinimumVersion = "1.0.0";
  m.DownloadURL = releaseBasePath(wire::kChannelAgent) + "/" + m.Filename;
  return m;
}

TEST(ReleaseChannelTest, MetadataValidation) {
  using M = wire::OfficialUpdateMetadata;
  struct Case {
    const char* name;
    std::function<void(M&)> change;
    bool ok;
  } cases[] = {
      {"good", [](M&) {}, true},
      {"upper-case digest", [](M& m) { m.SHA256 = std::string(64, 'B'); }, true},
      {"upper-case commit", [](M& m) { m.SourceCommit = std::string(40, 'A'); }, true},
      {"largest size", [](M& m) { m.Size = kMaxReleaseSize; }, true},
      {"no id", [](M& m) { m.ReleaseID.clear(); }, false},
      {"other channel", [](M& m) { m.Channel = wire::kChannelWatchdog; }, false},
      {"no version", [](M& m) { m.Version.clear(); }, false},
      {"no minimum", [](M& m) { m.MinimumVersion.clear(); }, false},
      {"other platform", [](M& m) { m.Platform = "plan9"; }, false},
      {"other architecture", [](M& m) { m.Architecture = "arm64"; }, false},
      {"empty", [](M& m) { m.Size = 0; }, false},
      {"too large", [](M& m) { m.Size = kMaxReleaseSize + 1; }, false},
      {"short digest", [](M& m) { m.SHA256 = std::string(63, 'b'); }, false},
      {"digest not hex", [](M& m) { m.SHA256 = std::string(64, 'g'); }, false},
      {"short commit", [](M& m) { m.SourceCommit = std::string(39, 'a'); }, false},
      {"short signature", [](M& m) { m.SignatureBase64 = base::Base64Encode("abc"); }, false},
      {"signature not base64", [](M& m) { m.SignatureBase64 = "!!"; }, false},
      {"unsafe name",
       [](M& m) {
         m.Filename = "..";
         m.DownloadURL = releaseBasePath(wire::kChannelAgent) + "/..";
       },
       false},
      {"absolute download URL",
       [](M& m) { m.DownloadURL = "https://elsewhere.example" + m.DownloadURL; }, false},
      {"other download path", [](M& m) { m.DownloadURL = "/v1/releases/x/" + m.Filename; }, false},
  };
  for (const auto& c : cases) {
    M m = GoodRelease();
    c.change(m);
    auto st = validateOfficialUpdateMetadata(m, wire::kChannelAgent, platform::kOsName,
                                             platform::kArchitecture,
                                             releaseBasePath(wire::kChannelAgent));
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), "Broker returned invalid official Agent update metadata");
    }
  }
}

class ReleaseRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-releases-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::string dir_;
  testing::ReleaseBroker broker_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ReleaseRequestTest, JsonRequestsGiveTheBodyOf200AndOtherwiseABrokerError) {
  broker_.Answer("POST /ok", 200, R"({"a":1})");
  broker_.Answer("GET /busy", 503, "  try later \n");
  broker_.Answer("GET /big", 200, std::string(kReleaseJSONLimit, ' '));
  auto ok = requestJSON(ctx_, broker_.client(), "POST", broker_.base() + "/ok", R"({"b":2})");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, R"({"a":1})");
  EXPECT_EQ(broker_.Received("POST /ok"), std::vector<std::string>{R"({"b":2})"});

  auto busy = requestJSON(ctx_, broker_.client(), "GET", broker_.base() + "/busy", "");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Text(), "Broker HTTP 503: try later");
  EXPECT_EQ(brokerHTTPStatus(busy.error()), 503);

  auto big = requestJSON(ctx_, broker_.client(), "GET", broker_.base() + "/big", "");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(brokerHTTPStatus(big.error()), 200);
}

TEST_F(ReleaseRequestTest, DownloadsAreExactOrBoundedAndNeverLeaveAPartialFile) {
  broker_.File("/ten", "0123456789");
  broker_.File("/empty", "");
  const std::string url = broker_.base();
  struct Case {
    const char* name;
    std::string path;
    bool bounded;
    int64_t size;
    std::string error;  // empty: success
  } cases[] = {
      {"exact", "/ten", false, 10, ""},
      {"one byte more than announced", "/ten", false, 9, "Broker download size 10, expected 9"},
      {"one byte less", "/ten", false, 11, "Broker download size 10, expected 11"},
      {"missing", "/none", false, 10, "Broker download HTTP 404"},
      {"bounded within", "/ten", true, 10, ""},
      {"bounded over", "/ten", true, 9, "Broker download exceeded its bound"},
      {"bounded empty", "/empty", true, 9, "Broker download exceeded its bound"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string dest = fs::Join(dir_, "file" + std::to_string(i++));
    base::Status st = c.bounded
                          ? downloadFileBounded(ctx_, broker_.client(), url + c.path, dest, c.size)
                          : downloadFile(ctx_, broker_.client(), url + c.path, dest, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
      EXPECT_EQ(fs::ReadFile(dest).value(), "0123456789") << c.name;
      auto info = fs::Stat(dest);
      ASSERT_TRUE(info.ok());
#ifndef _WIN32
      EXPECT_EQ(info->mode & 0777, 0600) << c.name;
#endif
      // The destination is created exclusively: a second download fails and keeps the file.
      base::Status again = downloadFile(ctx_, broker_.client(), url + c.path, dest, 10);
      ASSERT_FALSE(again.ok()) << c.name;
      EXPECT_TRUE(again.error().Is(base::ErrorKind::kExist)) << again.error().Text();
      EXPECT_EQ(fs::ReadFile(dest).value(), "0123456789") << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_FALSE(fs::Exists(dest)) << c.name;
    }
  }
}

TEST_F(ReleaseRequestTest, ResultsArePostedWithSortedKeys) {
  broker_.Answer("POST /v1/releases/results", 200, "{}");
  auto release = GoodRelease();
  ASSERT_TRUE(
      reportOfficialUpdate(ctx_, broker_.client(), broker_.base(), release, "failed", "no proof")
          .ok());
  auto got = broker_.Received("POST /v1/releases/results");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(R"({"architecture":")") + platform::kArchitecture +
                        R"(","channel":"agent","platform":")" + platform::kOsName +
                        R"(","reason":"no proof","release_id":"rel_1","state":"failed",)" +
                        R"("version":"1.2.0"})");
  broker_.Answer("POST /v1/releases/results", 500, "down");
  auto st = reportOfficialUpdate(ctx_, broker_.client(), broker_.base(), release, "succeeded", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Broker HTTP 500: down");
}

wire::RecoveryBootstrap GoodBootstrap(const wire::OfficialUpdateMetadata& release) {
  wire::RecoveryBootstrap b;
  b.BootstrapToken = "secret";
  b.ExpiresAt = base::Time::Now().Add(std::chrono::minutes(1)).Format();
  auto& p = b.Pellory;
  p.ReleaseID = "pr_1";
  p.SourceCommit = std::string(40, 'c');
  p.Version = "2.0.1";
  p.Platform = release.Platform;
  p.Architecture = release.Architecture;
  p.Filename = std::string("Brackwell-Pellory-2.0.1-") + release.Platform + "-" +
               release.Architecture + (release.Platform == "windows" ? ".exe" : "");
  p.SHA256 = std::string(64, 'd');
  p.Size = 100;
  const std::string base = std::string(wire::kPathPellory) + release.Platform + "-" +
                           release.Architecture + "/" + p.Filename;
  p.DownloadURL = base;
  p.SignatureURL = base + ".signature.json";
  return b;
}

TEST(CompanionOfferTest, TheOfferMustMatchTheReleaseItWasAskedFor) {
  using B = wire::RecoveryBootstrap;
  const auto release = GoodRelease();
  const std::string invalid = "Broker returned invalid release recovery bootstrap";
  struct Case {
    const char* name;
    std::function<void(B&)> change;
    std::string error;
  } cases[] = {
      {"good", [](B&) {}, ""},
      {"expires in a second",
       [](B& b) { b.ExpiresAt = base::Time::Now().Add(std::chrono::seconds(2)).Format(); }, ""},
      {"expired a second ago",
       [](B& b) { b.ExpiresAt = base::Time::Now().Add(-std::chrono::seconds(1)).Format(); },
       invalid},
      {"no expiry", [](B& b) { b.ExpiresAt.clear(); }, invalid},
      {"short commit", [](B& b) { b.Pellory.SourceCommit.pop_back(); },
       "Broker returned invalid Pellory source commit"},
      {"no release id", [](B& b) { b.Pellory.ReleaseID.clear(); }, invalid},
      {"other platform", [](B& b) { b.Pellory.Platform = "plan9"; }, invalid},
      {"file name in another case",
       [](B& b) {
         b.Pellory.Filename[0] = 'b';
         b.Pellory.DownloadURL =
             b.Pellory.DownloadURL.substr(0, b.Pellory.DownloadURL.rfind('/') + 1) +
             b.Pellory.Filename;
         b.Pellory.SignatureURL = b.Pellory.DownloadURL + ".signature.json";
       },
       invalid},
      {"empty", [](B& b) { b.Pellory.Size = 0; }, invalid},
      {"digest not hex", [](B& b) { b.Pellory.SHA256[0] = 'x'; }, invalid},
      {"absolute download URL",
       [](B& b) { b.Pellory.DownloadURL = "https://x" + b.Pellory.DownloadURL; }, invalid},
      {"other record URL", [](B& b) { b.Pellory.SignatureURL += "x"; }, invalid},
  };
  for (const auto& c : cases) {
    B b = GoodBootstrap(release);
    c.change(b);
    base::Status st = validateRecoveryBootstrap(b, release);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(CompanionOfferTest, BrokerListStartsWithTheCurrentBrokerAndNamesEachHostOnce) {
  agentconfig::Config config;
  config.Server.Address = "A.example";
  config.Server.Port = 443;
  config.Server.Path = "/v1/agent";
  config.Servers.push_back({});
  config.Servers.back().Address = "b.example";
  config.Servers.back().Port = 443;
  config.Servers.back().Path = "/v1/agent";
  EXPECT_EQ(companionBrokerList("https://a.example:443", &config), "a.example:443,b.example:443");
  EXPECT_EQ(companionBrokerList("", &config), "A.example:443,b.example:443");
}

TEST(CompanionOfferTest, WorkspacesLiveOutsideTheInstallationRoot) {
  const std::string root = fs::Join(fs::Join(fs::TempDir(), "Programs"), "Example");
  const std::string outside = fs::Join(fs::TempDir(), "state");
  EXPECT_EQ(officialRecoveryWorkspaceBase(outside, root),
            fs::Join(outside, "official-release-recovery"));
  EXPECT_EQ(officialRecoveryWorkspaceBase(fs::Join(root, "state"), root),
            fs::Join(fs::Join(fs::TempDir(), "Programs"), "Example Release Recovery"));
  EXPECT_EQ(officialRecoveryWorkspaceBase(root, root),
            fs::Join(fs::Join(fs::TempDir(), "Programs"), "Example Release Recovery"));
}

}  // namespace
}  // namespace zelkaro::recovery
