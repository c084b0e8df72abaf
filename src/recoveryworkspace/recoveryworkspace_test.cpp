#include "recoveryworkspace/recoveryworkspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "base/encoding.h"
#include "base/strings.h"
#include "pki/ed25519.h"
#include "platform/system.h"
#include "platform/testing/os.h"

namespace zelkaro::recoveryworkspace {
namespace {

namespace fs = platform::fs;
using portableupdate::Release;

const bool kWindows = std::string_view(platform::kOsName) == "windows";

// A companion as downloaded: the executable, its signed record and the key file.
struct Download {
  std::string executable;
  std::string record;
  std::string key;
};

class WorkspaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dir = fs::MakeTempDir("zk-rw-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    downloads_ = fs::Join(dir_, "downloads");
    root_ = fs::Join(dir_, "Operator");
    base_ = fs::Join(fs::Join(dir_, "state"), "official-release-recovery");
    ASSERT_TRUE(fs::MkdirAll(downloads_, fs::kPrivate).ok());
    ASSERT_TRUE(fs::MkdirAll(root_, fs::kPrivate).ok());
    auto key = pki::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key.ok());
    key_ = std::move(*key);
    auto raw = pki::Ed25519PublicKey(key_);
    ASSERT_TRUE(raw.ok());
    auto pem = pki::Ed25519PublicKeyPem(*raw);
    ASSERT_TRUE(pem.ok());
    key_file_ = fs::Join(downloads_, "pellory-update-public-key.pem");
    ASSERT_TRUE(fs::WriteFile(key_file_, *pem, fs::kPrivate).ok());
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // A first-form record of a companion for this machine, describing bytes.
  static Release LocalRelease(const std::string& bytes) {
    Release r;
    r.Version = "2.1.0";
    r.Platform = platform::kOsName;
    r.Architecture = platform::kArchitecture;
    r.Filename = portableupdate::ExpectedFilenameFor(r.Version, r.Platform, r.Architecture);
    r.Size = static_cast<int64_t>(bytes.size());
    r.SHA256 = base::Sha256Hex(bytes);
    return r;
  }

  std::string Sign(const Release& r) {
    auto sig = pki::Ed25519Sign(key_, portableupdate::Canonical(r));
    EXPECT_TRUE(sig.ok());
    return sig.ok() ? base::Base64Encode(*sig) : "";
  }

  // Writes the executable and its signed record into the downloads folder.
  Download Offer(const Release& unsigned_record, const std::string& bytes) {
    Release r = unsigned_record;
    r.SignatureBase64 = Sign(r);
    Download d;
    d.executable = fs::Join(downloads_, r.Filename);
    d.record = d.executable + kRecordSuffix;
    d.key = key_file_;
    EXPECT_TRUE(fs::WriteFile(d.executable, bytes, fs::kPrivate).ok());
    EXPECT_TRUE(fs::WriteFile(d.record, base::json::Marshal(r), fs::kPrivate).ok());
    return d;
  }

  // The workspace folders under the base (none when the base does not exist).
  std::vector<std::string> Folders() {
    auto names = fs::ListDir(base_);
    return names.ok() ? *names : std::vector<std::string>{};
  }

  base::Result<Workspace> PrepareFrom(const Download& d) {
    return Prepare(base_, root_, d.executable, d.record, d.key);
  }

  Workspace Prepared() {
    auto ws = PrepareFrom(Offer(LocalRelease(kBytes), kBytes));
    EXPECT_TRUE(ws.ok()) << ws.error().Text();
    return ws.ok() ? *ws : Workspace{};
  }

  static CleanupProof GoodProof() {
    CleanupProof p;
    p.ExpectedAgentVersion = "1.2.3";
    p.ObservedAgentVersion = "1.2.3";
    p.AgentOnline = true;
    p.ReadOnlySucceeded = true;
    p.WatchdogHealthy = true;
    return p;
  }

  const std::string kBytes = std::string("MZ companion\0\x01\x02", 15) + std::string(70000, 'p');
  pki::PrivateKey key_;
  std::string dir_, downloads_, root_, base_, key_file_;
};

TEST_F(WorkspaceTest, PrepareStagesAVerifiedCopy) {
  const Release release = LocalRelease(kBytes);
  const Download d = Offer(release, kBytes);
  auto prepared = PrepareFrom(d);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  const Workspace& ws = *prepared;

  EXPECT_TRUE(std::regex_match(ws.ID, std::regex("rw_[0-9a-f]{32}"))) << ws.ID;
  EXPECT_EQ(ws.Path, fs::Join(base_, ws.ID));
  EXPECT_EQ(ws.ExecutablePath, fs::Join(ws.Path, release.Filename));
  EXPECT_EQ(ws.RecordPath, ws.ExecutablePath + ".signature.json");
  EXPECT_EQ(ws.Version, "2.1.0");
  EXPECT_EQ(ws.Platform, platform::kOsName);
  EXPECT_EQ(ws.Architecture, platform::kArchitecture);
  EXPECT_EQ(ws.SHA256, base::ToUpper(base::Sha256Hex(kBytes)));
  EXPECT_FALSE(ws.CreatedAt.IsZero());
  EXPECT_EQ(Folders(), std::vector<std::string>{ws.ID});

  // The folder holds the two copies and the manifest, nothing else.
  auto names = fs::ListDir(ws.Path);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{
                        release.Filename, release.Filename + ".signature.json", "workspace.json"}));
  EXPECT_EQ(*fs::ReadFile(ws.ExecutablePath), kBytes);
  EXPECT_EQ(*fs::ReadFile(ws.RecordPath), *fs::ReadFile(d.record));

  // The manifest is the record, indented, with a final line feed.
  auto manifest = fs::ReadFile(fs::Join(ws.Path, "workspace.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(*manifest, base::json::MarshalIndent(ws, 2) + "\n");
  EXPECT_EQ(manifest->rfind("{\n  \"id\": \"" + ws.ID + "\",\n  \"path\": ", 0), 0u);
  EXPECT_TRUE(base::Contains(*manifest, "\"created_at\": \"" + ws.CreatedAt.Format() + "\"\n}"));
  EXPECT_TRUE(base::EndsWith(ws.CreatedAt.Format(), "Z"));

  EXPECT_MODE(ws.Path, 0700);
  EXPECT_MODE(ws.ExecutablePath, 0700);
  EXPECT_MODE(ws.RecordPath, 0600);
  EXPECT_MODE(fs::Join(ws.Path, "workspace.json"), 0600);

  // A second preparation gets a folder of its own.
  auto second = PrepareFrom(d);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(second->ID, ws.ID);
  EXPECT_EQ(Folders().size(), 2u);
}

TEST_F(WorkspaceTest, PrepareRefusesWhatDoesNotVerify) {
  const std::string other_platform = kWindows ? "linux" : "windows";
  struct Case {
    const char* name;
    // Changes the downloaded files after they were offered.
    std::function<void(WorkspaceTest&, Download&)> tamper;
    const char* error;
    base::ErrorKind kind;
  } cases[] = {
      {"one byte changed",
       [](WorkspaceTest& t, Download& d) {
         std::string bytes = t.kBytes;
         bytes[20] ^= 1;
         ASSERT_TRUE(fs::WriteFile(d.executable, bytes, fs::kPrivate).ok());
       },
       "Pellory recovery artifact bytes do not match signed metadata",
       base::ErrorKind::kInvalidInput},
      {"one byte more",
       [](WorkspaceTest& t, Download& d) {
         ASSERT_TRUE(fs::WriteFile(d.executable, t.kBytes + "x", fs::kPrivate).ok());
       },
       "Pellory recovery artifact bytes do not match signed metadata",
       base::ErrorKind::kInvalidInput},
      {"form-1 signature with a channel added",
       [](WorkspaceTest& t, Download& d) {
         Release r = LocalRelease(t.kBytes);
         r.SignatureBase64 = t.Sign(r);
         r.Channel = "stable";
         ASSERT_TRUE(fs::WriteFile(d.record, base::json::Marshal(r), fs::kPrivate).ok());
       },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"another key",
       [](WorkspaceTest&, Download& d) {
         auto other = pki::PrivateKey::GenerateEd25519();
         auto pem = pki::Ed25519PublicKeyPem(*pki::Ed25519PublicKey(*other));
         d.key = fs::Join(fs::Dir(d.key), "other-key.pem");
         ASSERT_TRUE(fs::WriteFile(d.key, *pem, fs::kPrivate).ok());
       },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"no key file", [](WorkspaceTest&, Download& d) { d.key += ".missing"; },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"record that is not JSON",
       [](WorkspaceTest&, Download& d) {
         ASSERT_TRUE(fs::WriteFile(d.record, "{\"version\":", fs::kPrivate).ok());
       },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"record over the size limit",
       [](WorkspaceTest&, Download& d) {
         std::string padded = *fs::ReadFile(d.record) + std::string(2 << 20, ' ');
         ASSERT_TRUE(fs::WriteFile(d.record, padded, fs::kPrivate).ok());
       },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"executable under another name",
       [](WorkspaceTest&, Download& d) {
         std::string renamed = fs::Join(fs::Dir(d.executable), "companion.exe");
         ASSERT_TRUE(fs::Rename(d.executable, renamed).ok());
         d.executable = renamed;
       },
       "invalid signed Pellory recovery artifact", base::ErrorKind::kInvalidInput},
      {"no record file", [](WorkspaceTest&, Download& d) { d.record += ".missing"; }, nullptr,
       base::ErrorKind::kNotExist},
      {"no executable", [](WorkspaceTest&, Download& d) { (void)fs::Remove(d.executable); },
       nullptr, base::ErrorKind::kNotExist},
  };
  for (const auto& c : cases) {
    Download d = Offer(LocalRelease(kBytes), kBytes);
    c.tamper(*this, d);
    auto ws = PrepareFrom(d);
    ASSERT_FALSE(ws.ok()) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(ws.error().Text(), c.error) << c.name;
    }
    EXPECT_TRUE(ws.error().Is(c.kind)) << c.name << ": " << ws.error().Text();
    EXPECT_TRUE(Folders().empty()) << c.name;
  }

  // Genuine, but for another machine.
  struct Target {
    std::string platform, architecture;
  } targets[] = {{other_platform, platform::kArchitecture}, {platform::kOsName, "arm64"}};
  for (const auto& t : targets) {
    Release r = LocalRelease(kBytes);
    r.Platform = t.platform;
    r.Architecture = t.architecture;
    r.Filename = portableupdate::ExpectedFilenameFor(r.Version, r.Platform, r.Architecture);
    auto ws = PrepareFrom(Offer(r, kBytes));
    ASSERT_FALSE(ws.ok()) << t.platform << "-" << t.architecture;
    EXPECT_EQ(ws.error().Text(), "Pellory recovery artifact does not match the local platform");
    EXPECT_TRUE(Folders().empty());
  }
}

TEST_F(WorkspaceTest, PrepareStaysOutsideTheInstallationTree) {
  const Download d = Offer(LocalRelease(kBytes), kBytes);
  struct Case {
    const char* name;
    std::string base, root;
    bool separated;
  } cases[] = {
      {"base inside the root", fs::Join(root_, "state/official-release-recovery"), root_, false},
      {"root inside the base", dir_, root_, false},
      {"the same folder", root_, root_, false},
      {"the same folder spelled differently", root_ + "/../Operator/.", root_, false},
      {"a sibling whose name extends the root's", root_ + " Release Recovery", root_, true},
      {"the usual base", base_, root_, true},
  };
  for (const auto& c : cases) {
    auto ws = Prepare(c.base, c.root, d.executable, d.record, d.key);
    EXPECT_EQ(ws.ok(), c.separated) << c.name;
    if (!ws.ok()) {
      EXPECT_EQ(ws.error().Text(),
                "recovery workspace must be outside the Operator installation tree")
          << c.name;
      EXPECT_TRUE(fs::ListDir(root_)->empty()) << c.name;
    }
  }
}

TEST(PathTest, SamePathAndBeneath) {
  // Windows ignores letter case; Linux paths are case-sensitive.
  struct Case {
    std::string path, parent;
    bool same_linux, same_windows;
    bool beneath_linux, beneath_windows;
  } cases[] = {
      {"/srv/Operator", "/srv/Operator", true, true, false, false},
      {"/srv/Operator/", "/srv/./Operator", true, true, false, false},
      {"/srv/operator", "/srv/Operator", false, true, false, false},
      {"/srv/Operator/state", "/srv/Operator", false, false, true, true},
      {"/srv/operator/state", "/srv/Operator", false, false, false, true},
      {"/srv/Operator/a/../state", "/srv/Operator", false, false, true, true},
      {"/srv/Operator", "/srv/Operator/state", false, false, false, false},
      {"/srv/Operator Release Recovery", "/srv/Operator", false, false, false, false},
      {"/srv/Operator/..", "/srv/Operator", false, false, false, false},
      {"/srv/Operator2/x", "/srv/Operator", false, false, false, false},
      {"/srv", "/", false, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::samePath(c.path, c.parent), kWindows ? c.same_windows : c.same_linux)
        << c.path << " | " << c.parent;
    EXPECT_EQ(detail::samePath(c.parent, c.path), kWindows ? c.same_windows : c.same_linux)
        << c.parent << " | " << c.path;
    EXPECT_EQ(detail::beneath(c.path, c.parent), kWindows ? c.beneath_windows : c.beneath_linux)
        << c.path << " | " << c.parent;
  }
  EXPECT_FALSE(detail::samePath("", ""));
  EXPECT_FALSE(detail::beneath("", "/"));

  // Relative paths are taken from the working directory.
  auto here = fs::Abs(".");
  ASSERT_TRUE(here.ok());
  EXPECT_TRUE(detail::samePath(".", *here));
  EXPECT_TRUE(detail::beneath("sub/dir", *here));
}

TEST(IdTest, RandomHexAfterPrefix) {
  auto a = detail::newID();
  auto b = detail::newID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("rw_[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(WorkspaceTest, CopyExclusiveBoundsAndNeverOverwrites) {
  const std::string source = fs::Join(dir_, "source");
  ASSERT_TRUE(fs::WriteFile(source, "0123456789", fs::kPrivate).ok());
  const std::string dest = fs::Join(dir_, "dest");

  // Exactly at the limit.
  ASSERT_TRUE(detail::copyExclusive(source, dest, fs::kPrivate, 10).ok());
  EXPECT_EQ(*fs::ReadFile(dest), "0123456789");

  // An existing destination is kept as it is.
  auto again = detail::copyExclusive(source, dest, fs::kPrivate, 10);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kExist)) << again.error().Text();
  ASSERT_TRUE(fs::WriteFile(dest, "kept", fs::kPrivate).ok());
  EXPECT_FALSE(detail::copyExclusive(source, dest, fs::kPrivate, 10).ok());
  EXPECT_EQ(*fs::ReadFile(dest), "kept");

  // One byte over the limit leaves nothing.
  const std::string over = fs::Join(dir_, "over");
  auto st = detail::copyExclusive(source, over, fs::kPrivate, 9);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "recovery artifact exceeds size limit");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTooLarge));
  EXPECT_FALSE(fs::Exists(over));

  // A missing source creates nothing.
  auto missing = detail::copyExclusive(source + ".missing", over, fs::kPrivate, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotExist));
  EXPECT_FALSE(fs::Exists(over));

  // An empty source copies to an empty file, with the access asked for.
  const std::string empty = fs::Join(dir_, "empty");
  ASSERT_TRUE(fs::WriteFile(empty, "", fs::kPrivate).ok());
  const std::string exe = fs::Join(dir_, "empty-exe");
  ASSERT_TRUE(detail::copyExclusive(empty, exe, fs::kPrivateExecutable, 0).ok());
  EXPECT_EQ(*fs::ReadFile(exe), "");
  EXPECT_MODE(exe, 0700);
}

TEST(ProofTest, RequiresAConfirmedWorkingAgent) {
  struct Case {
    const char* name;
    std::function<void(CleanupProof&)> change;
    bool ok;
  } cases[] = {
      {"confirmed", [](CleanupProof&) {}, true},
      {"observed with a trailing space", [](CleanupProof& p) { p.ObservedAgentVersion += " "; },
       true},
      {"observed with blanks around it",
       [](CleanupProof& p) { p.ObservedAgentVersion = "\t1.2.3\n"; }, true},
      {"no expected version",
       [](CleanupProof& p) { p.ExpectedAgentVersion = p.ObservedAgentVersion = ""; }, false},
      {"blank expected version",
       [](CleanupProof& p) { p.ExpectedAgentVersion = p.ObservedAgentVersion = "  "; }, false},
      {"expected version with a blank", [](CleanupProof& p) { p.ExpectedAgentVersion = "1.2.3 "; },
       false},
      {"another observed version", [](CleanupProof& p) { p.ObservedAgentVersion = "1.2.4"; },
       false},
      {"no observed version", [](CleanupProof& p) { p.ObservedAgentVersion = ""; }, false},
      {"observed in another case",
       [](CleanupProof& p) {
         p.ExpectedAgentVersion = "1.2.3-rc";
         p.ObservedAgentVersion = "1.2.3-RC";
       },
       false},
      {"agent offline", [](CleanupProof& p) { p.AgentOnline = false; }, false},
      {"read-only check failed", [](CleanupProof& p) { p.ReadOnlySucceeded = false; }, false},
      {"watchdog unhealthy", [](CleanupProof& p) { p.WatchdogHealthy = false; }, false},
  };
  for (const auto& c : cases) {
    CleanupProof p;
    p.ExpectedAgentVersion = "1.2.3";
    p.ObservedAgentVersion = "1.2.3";
    p.AgentOnline = p.ReadOnlySucceeded = p.WatchdogHealthy = true;
    c.change(p);
    auto st = ValidateCleanupProof(p);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(),
                "recovery workspace cleanup requires a confirmed working Agent and healthy "
                "Watchdog")
          << c.name;
    }
  }
}

TEST_F(WorkspaceTest, CleanupRemovesTheWorkspaceAfterAProof) {
  Workspace ws = Prepared();
  CleanupProof proof = GoodProof();
  proof.ObservedAgentVersion = "1.2.3 ";
  auto st = Cleanup(ws, proof);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(fs::Exists(ws.Path));
  EXPECT_TRUE(fs::Exists(base_));
  EXPECT_TRUE(fs::Exists(key_file_));

  // Without a valid proof nothing is removed.
  Workspace kept = Prepared();
  proof.AgentOnline = false;
  EXPECT_FALSE(Cleanup(kept, proof).ok());
  EXPECT_TRUE(fs::Exists(kept.ExecutablePath));

  // An abandoned start needs no proof.
  ASSERT_TRUE(CleanupExplicitlyAbandoned(kept).ok());
  EXPECT_FALSE(fs::Exists(kept.Path));
  EXPECT_TRUE(Folders().empty());
}

TEST_F(WorkspaceTest, CleanupRemovesOnlyAFolderItsManifestVouchesFor) {
  // A folder laid out like a workspace, without a manifest.
  const std::string bare_id = "rw_" + std::string(32, 'a');
  const std::string bare = fs::Join(base_, bare_id);
  ASSERT_TRUE(fs::MkdirAll(bare, fs::kPrivate).ok());
  ASSERT_TRUE(fs::WriteFile(fs::Join(bare, "keep"), "x", fs::kPrivate).ok());

  struct Case {
    const char* name;
    std::function<void(WorkspaceTest&, Workspace&)> change;
    const char* error;
  } cases[] = {
      {"no workspace.json",
       [&](WorkspaceTest&, Workspace& ws) {
         ws.ID = bare_id;
         ws.Path = bare;
         ws.ExecutablePath = fs::Join(bare, "Brackwell-Pellory-2.1.0");
       },
       "recovery workspace manifest is unavailable"},
      {"manifest naming another folder",
       [&](WorkspaceTest&, Workspace& ws) {
         // The real manifest copied into the bare folder, under the bare folder's id.
         std::string manifest = *fs::ReadFile(fs::Join(ws.Path, "workspace.json"));
         manifest = base::ReplaceAll(manifest, "\"id\": \"" + ws.ID, "\"id\": \"" + bare_id);
         ASSERT_TRUE(fs::WriteFile(fs::Join(bare, "workspace.json"), manifest, fs::kPrivate).ok());
         ws.ID = bare_id;
         ws.Path = bare;
       },
       "recovery workspace manifest does not match cleanup target"},
      {"manifest naming another executable",
       [](WorkspaceTest&, Workspace& ws) { ws.ExecutablePath = fs::Join(ws.Path, "other.exe"); },
       "recovery workspace manifest does not match cleanup target"},
      {"manifest that does not decode",
       [](WorkspaceTest&, Workspace& ws) {
         ASSERT_TRUE(fs::WriteFile(fs::Join(ws.Path, "workspace.json"), "{", fs::kPrivate).ok());
       },
       "recovery workspace manifest does not match cleanup target"},
      {"manifest of another id",
       [](WorkspaceTest&, Workspace& ws) {
         std::string manifest = *fs::ReadFile(fs::Join(ws.Path, "workspace.json"));
         manifest = base::ReplaceAll(manifest, "\"id\": \"rw_", "\"id\": \"rw_0");
         ASSERT_TRUE(
             fs::WriteFile(fs::Join(ws.Path, "workspace.json"), manifest, fs::kPrivate).ok());
       },
       "recovery workspace manifest does not match cleanup target"},
      {"id without rw_",
       [](WorkspaceTest&, Workspace& ws) {
         std::string renamed = fs::Join(fs::Dir(ws.Path), ws.ID.substr(3));
         ASSERT_TRUE(fs::Rename(ws.Path, renamed).ok());
         ws.ID = ws.ID.substr(3);
         ws.Path = renamed;
       },
       "invalid recovery workspace cleanup target"},
      {"parent of the folder",
       [](WorkspaceTest&, Workspace& ws) { ws.Path = fs::Join(ws.Path, ".."); },
       "invalid recovery workspace cleanup target"},
  };
  for (const auto& c : cases) {
    Workspace ws = Prepared();
    const std::string real_folder = ws.Path;
    c.change(*this, ws);
    for (bool with_proof : {true, false}) {
      auto st = with_proof ? Cleanup(ws, GoodProof()) : CleanupExplicitlyAbandoned(ws);
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    EXPECT_TRUE(fs::Exists(fs::Join(bare, "keep"))) << c.name;
    auto left = fs::ListDir(fs::Exists(real_folder) ? real_folder : ws.Path);
    ASSERT_TRUE(left.ok()) << c.name;
    EXPECT_FALSE(left->empty()) << c.name;
    for (const std::string& name : Folders()) {
      if (name != bare_id) {
        ASSERT_TRUE(fs::RemoveAll(fs::Join(base_, name)).ok());
      }
    }
    (void)fs::Remove(fs::Join(bare, "workspace.json"));
  }
  EXPECT_TRUE(fs::Exists(fs::Join(bare, "keep")));
}

}  // namespace
}  // namespace zelkaro::recoveryworkspace
