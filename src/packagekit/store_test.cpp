#include "packagekit/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "pki/ed25519.h"
#include "pki/key.h"
#include "platform/fs.h"
#include "transfer/testing.h"

namespace zelkaro::packagekit {
namespace {

namespace fs = platform::fs;
using transfer::testing::MakeZip;
using transfer::testing::ZipEntry;

std::string ManifestJson(const std::string& version, const std::string& entrypoint = "run.sh") {
  return R"({"schemaVersion":"1.0","name":"demo-pkg","version":")" + version +
         R"(","publisher":"Example","description":"","zelkaroVersion":">=0.1.0",)"
         R"("platforms":["linux-amd64"],"commands":{"run":{"description":"","entrypoint":")" +
         entrypoint +
         R"(","runtime":"shell","mutating":false,"requiresConfirmation":false,)"
         R"("timeoutSeconds":30,"inputSchema":{"type":"object"},"outputSchema":{"type":"object"}}}})";
}

std::vector<ZipEntry> GoodEntries(const std::string& version = "1.0.0") {
  return {{"manifest.json", ManifestJson(version)}, {"run.sh", "echo '{}'\n"}};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-store-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    root_ = fs::Join(dir_, "packages");
    key_file_ = fs::Join(dir_, "trust.pem");
    key_ = pki::PrivateKey::GenerateEd25519().value();
    ASSERT_TRUE(fs::WriteFile(key_file_, PublicPem(key_), fs::kPrivate).ok());
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  static std::string PublicPem(const pki::PrivateKey& key) {
    return pki::Ed25519PublicKeyPem(pki::Ed25519PublicKey(key).value()).value();
  }

  struct Signed {
    std::string archive_b64, digest, signature_b64;
  };
  Signed Sign(const std::string& zip) const {
    auto raw = base::Sha256(zip);
    std::string digest(reinterpret_cast<const char*>(raw.data()), raw.size());
    return {base::Base64Encode(zip), base::HexEncode(digest),
            base::Base64Encode(pki::Ed25519Sign(key_, digest).value())};
  }

  base::Result<Manifest> Install(const std::vector<ZipEntry>& entries) {
    Signed s = Sign(MakeZip(entries));
    return VerifyAndInstallFor(root_, key_file_, s.archive_b64, s.digest, s.signature_b64, "agent",
                               "linux-amd64", "0.9.0");
  }

  std::string dir_, root_, key_file_;
  pki::PrivateKey key_;
};

TEST_F(StoreTest, VerificationRules) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<ZipEntry> many;
  many.push_back({"manifest.json", ManifestJson("1.0.0")});
  many.push_back({"run.sh", "x"});
  for (int i = 0; i < 254; ++i) many.push_back({"f" + std::to_string(i), "x"});
  auto with = [](std::vector<ZipEntry> extra) {
    auto e = GoodEntries();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::function<void(Signed&)> tamper;
    std::string error;  // empty: verifies
  };
  const std::string zip = MakeZip(GoodEntries());
  std::vector<Case> cases = {
      {"good", GoodEntries(), nullptr, ""},
      {"digest in upper case", GoodEntries(), [&](Signed& s) { s.digest = upper(s.digest); }, ""},
      {"other digest", GoodEntries(),
       [](Signed& s) { s.digest[0] = s.digest[0] == 'a' ? 'b' : 'a'; }, "package digest mismatch"},
      {"signature over the archive", GoodEntries(),
       [&](Signed& s) {
         s.signature_b64 = base::Base64Encode(pki::Ed25519Sign(key_, zip).value());
       },
       "package signature rejected"},
      {"signature not base64", GoodEntries(), [](Signed& s) { s.signature_b64 = "%%"; },
       "package signature rejected"},
      {"no entries", {}, nullptr, "invalid package file count"},
      {"257 entries",
       [&] {
         auto m = many;
         m.push_back({"g", "x"});
         return m;
       }(),
       nullptr, "invalid package file count"},
      {"256 entries", many, nullptr, ""},
      {"directory entry", with({{"scripts/", "", ZipEntry::kDirectory}}), nullptr,
       "unsafe package path"},
      {"link entry", with({{"link", "run.sh", ZipEntry::kSymlink}}), nullptr,
       "unsafe package path"},
      {"climbing", with({{"../x", "x"}}), nullptr, "unsafe package path"},
      {"dot dot", with({{"a/../..", "x"}}), nullptr, "unsafe package path"},
      {"drive", with({{"C:/x", "x"}}), nullptr, "unsafe package path"},
      {"stream", with({{"a:b", "x"}}), nullptr, "unsafe package path"},
      {"declared over 64 MiB", with({{"big", "x", ZipEntry::kFile, kMaxPackageEntrySize + 1}}),
       nullptr, "unsafe package path"},
      {"reserved", with({{".signature.json", "{}"}}), nullptr,
       "package uses a reserved integrity path"},
      {"reserved below a dot", with({{"./.package.zkpkg", "x"}}), nullptr,
       "package uses a reserved integrity path"},
      {"duplicate across separators", with({{"a/b.sh", "1"}, {"a\\b.sh", "2"}}), nullptr,
       "duplicate package path"},
      {"manifest only in a folder",
       {{"sub/manifest.json", ManifestJson("1.0.0")}, {"run.sh", "x"}},
       nullptr,
       "package lacks manifest.json"},
      {"entrypoint missing",
       {{"manifest.json", ManifestJson("1.0.0", "bin/run.sh")}},
       nullptr,
       "command run entrypoint missing"},
      {"leading separator stays relative", with({{"/notes.txt", "x"}}), nullptr, ""},
  };
  for (auto& c : cases) {
    Signed s = Sign(MakeZip(c.entries));
    if (c.tamper) c.tamper(s);
    auto m = VerifySigned(key_file_, s.archive_b64, s.digest, s.signature_b64);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().Text();
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().Text(), c.error) << c.name;
    }
  }

  // Trust keys: a DER public-key structure instead of the raw bytes, another key.
  Signed s = Sign(zip);
  const std::string der = key_.PublicKeyDer();
  ASSERT_TRUE(fs::WriteFile(key_file_,
                            "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(der) +
                                "\n-----END PUBLIC KEY-----\n",
                            fs::kPrivate)
                  .ok());
  EXPECT_EQ(VerifySigned(key_file_, s.archive_b64, s.digest, s.signature_b64).error().Text(),
            "invalid package trust key");
  ASSERT_TRUE(
      fs::WriteFile(key_file_, PublicPem(pki::PrivateKey::GenerateEd25519().value()), fs::kPrivate)
          .ok());
  EXPECT_EQ(VerifySigned(key_file_, s.archive_b64, s.digest, s.signature_b64).error().Text(),
            "package signature rejected");
}

TEST_F(StoreTest, InstallKeepsTwoRollbackVersions) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
    auto m = Install(GoodEntries(v));
    ASSERT_TRUE(m.ok()) << v << ": " << m.error().Text();
  }
  auto inv = InventoryFor(root_, "demo-pkg");
  ASSERT_TRUE(inv.ok()) << inv.error().Text();
  EXPECT_EQ(inv->ActiveVersion, "1.3.0");
  std::vector<std::string> versions;
  for (const auto& m : inv->Versions) versions.push_back(m.Version);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.0"}));
  EXPECT_EQ(base::json::Marshal(*inv).substr(0, 47),
            R"({"name":"demo-pkg","active_version":"1.3.0","ve)");

  EXPECT_EQ(Rollback(root_, "demo-pkg")->Version, "1.2.0");
  EXPECT_EQ(RemoveVersion(root_, "demo-pkg", "1.2.0").error().Text(),
            "cannot remove active package version");
  EXPECT_EQ(Rollback(root_, "demo-pkg")->Version, "1.1.0");
  EXPECT_EQ(Rollback(root_, "demo-pkg").error().Text(), "no retained rollback version");
  EXPECT_EQ(fs::ReadFile(fs::Join(root_, "demo-pkg/active.json")).value(),
            R"({"version":"1.1.0"})");

  // A lower version installed makes it active; nothing below it is retained.
  ASSERT_TRUE(Install(GoodEntries("1.0.0")).ok());
  EXPECT_EQ(Active(root_, "demo-pkg")->manifest.Version, "1.0.0");
  EXPECT_EQ(Rollback(root_, "demo-pkg").error().Text(), "no retained rollback version");
  // Installing an installed version again replaces its folder.
  ASSERT_TRUE(fs::WriteFile(fs::Join(root_, "demo-pkg/1.0.0/stray"), "x", fs::kPrivate).ok());
  ASSERT_TRUE(Install(GoodEntries("1.0.0")).ok());
  EXPECT_FALSE(fs::Exists(fs::Join(root_, "demo-pkg/1.0.0/stray")));
  const auto left = fs::ListDir(root_).value();
  for (const auto& name : left) {
    EXPECT_TRUE(name == "demo-pkg") << "left behind: " << name;
  }

  ASSERT_TRUE(RemoveVersion(root_, "demo-pkg", "1.3.0").ok());
  EXPECT_FALSE(fs::Exists(fs::Join(root_, "demo-pkg/1.3.0")));
  ASSERT_TRUE(fs::Remove(fs::Join(root_, "demo-pkg/active.json")).ok());
  EXPECT_TRUE(RemovePackage(root_, "demo-pkg").error().Is(base::ErrorKind::kNotExist));
  EXPECT_TRUE(fs::Exists(fs::Join(root_, "demo-pkg/1.0.0")));
  EXPECT_EQ(Active(root_, "Bad").error().Text(), "invalid package name");
  EXPECT_EQ(Activate(root_, "demo-pkg", "01.0.0").error().Text(),
            "invalid package name or version");
}

TEST_F(StoreTest, AdmissionIsCheckedBeforeInstall) {
  Signed s = Sign(MakeZip(GoodEntries()));
  auto m = VerifyAndInstallFor(root_, key_file_, s.archive_b64, s.digest, s.signature_b64, "agent",
                               "windows-amd64", "0.9.0");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "package does not support platform windows-amd64");
  EXPECT_FALSE(fs::Exists(fs::Join(root_, "demo-pkg")));
}

// Every run gets a copy of the archive verified against the current key moments before.
TEST_F(StoreTest, RunsUseAFreshVerifiedCopy) {
  ASSERT_TRUE(Install(GoodEntries()).ok());
  const std::string version_dir = fs::Join(root_, "demo-pkg/1.0.0");
  ASSERT_TRUE(fs::WriteFile(fs::Join(version_dir, "run.sh"), "tampered", fs::kPrivate).ok());
  auto run = PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(fs::ReadFile(fs::Join(run->dir, "run.sh")).value(), "echo '{}'\n");
  EXPECT_TRUE(base::StartsWith(fs::Base(run->dir), "demo-pkg-1.0.0-"));
  run->cleanup();
  EXPECT_FALSE(fs::Exists(run->dir));

  // Another key: the installed package no longer runs.
  const std::string good_key = fs::ReadFile(key_file_).value();
  ASSERT_TRUE(
      fs::WriteFile(key_file_, PublicPem(pki::PrivateKey::GenerateEd25519().value()), fs::kPrivate)
          .ok());
  EXPECT_EQ(PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_).error().Text(),
            "package integrity verification failed: package signature rejected");
  ASSERT_TRUE(fs::WriteFile(key_file_, good_key, fs::kPrivate).ok());

  // A changed stored archive, then missing and broken integrity material.
  const std::string archive = fs::Join(version_dir, ".package.zkpkg");
  std::string bytes = fs::ReadFile(archive).value();
  ASSERT_TRUE(fs::WriteFile(archive, bytes + "x", fs::kPrivate).ok());
  EXPECT_EQ(PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_).error().Text(),
            "package integrity verification failed: package digest mismatch");
  ASSERT_TRUE(fs::WriteFile(archive, bytes, fs::kPrivate).ok());
  const std::string sig = fs::Join(version_dir, ".signature.json");
  std::string sig_text = fs::ReadFile(sig).value();
  ASSERT_TRUE(
      fs::WriteFile(sig, sig_text.substr(0, sig_text.size() - 1) + R"(,"extra":1})", fs::kPrivate)
          .ok());
  EXPECT_EQ(PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_).error().Text(),
            "package integrity metadata invalid");
  ASSERT_TRUE(fs::Remove(sig).ok());
  auto missing = PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::StartsWith(missing.error().Text(), "package integrity material missing: "));
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));
}

// Installs of one version at once each see their own complete staging folder.
TEST_F(StoreTest, ConcurrentInstallsOfOneVersion) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!Install(GoodEntries()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(PrepareExecution(root_, "demo-pkg", "1.0.0", key_file_).ok());
}

}  // namespace
}  // namespace zelkaro::packagekit
