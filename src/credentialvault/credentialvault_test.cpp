#include "credentialvault/credentialvault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/os.h"
#include "protectedsecret/protectedsecret.h"

namespace zelkaro::credentialvault {
namespace {
namespace fs = platform::fs;

std::vector<std::string> Names(const std::string& dir) {
  auto names = *fs::ListDir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The names, sorted (the secret file's ending differs by system, and so does its place).
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

template <class T>
base::Status St(const base::Result<T>& r) {
  return r.ok() ? base::Ok() : base::Status(r.error());
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MakeTempDir("zk-vault-");
    saved_ = platform::GetEnv("ZELKARO_MACHINE_KEY_FILE");
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", fs::Join(dir_, "machine/key"));
    root_ = fs::Join(dir_, "state/vault/credentials");
    auto v = Vault::Open(root_);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    vault_ = *v;
  }
  void TearDown() override {
    platform::SetEnv("ZELKARO_MACHINE_KEY_FILE", saved_);
    (void)fs::RemoveAll(dir_);
  }
  static Metadata Record(const std::string& id) {
    Metadata m;
    m.ID = id;
    m.DisplayName = "Backup account";
    m.Username = "svc-backup";
    m.Package = "backup-tools";
    m.Command = "run-backup";
    return m;
  }
  std::string MetaPath(const std::string& id) const { return fs::Join(root_, id + ".json"); }
  std::string SecretPath(const std::string& id) const {
    return fs::Join(root_, SecretFileName(id, platform::kOsName));
  }
  std::string dir_, saved_, root_;
  std::shared_ptr<Vault> vault_;
};

TEST(CredentialIdTest, Pattern) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"cred_a-1", true},
      {"cred_aB_9-", true},
      {"cred_" + std::string(80, 'x'), true},
      {"cred_ab", false},
      {"cred_" + std::string(81, 'x'), false},
      {"cred_../x", false},
      {"cred_a b c", false},
      {"Cred_abc", false},
      {"xcred_abc", false},
      {"cred_abc\n", false},
      {"cred_abc.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << c.id;
}

TEST(CredentialIdTest, SecretFileNameByOs) {
  EXPECT_EQ(SecretFileName("cred_abc", "windows"), "cred_abc.dpapi");
  for (const char* os : {"linux", "darwin", "freebsd"}) {
    EXPECT_EQ(SecretFileName("cred_abc", os), "cred_abc.root-only") << os;
  }
}

TEST(SecretTextTest, RoundTripAndFixedErrors) {
  const std::string awkward = "p\"a\\s\ns\x01w\xc3\xa9rd";
  auto back = ParseSecret(SecretJson("user", awkward));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Username, "user");
  EXPECT_EQ(back->Password, awkward);

  // Whatever is wrong, the text names nothing of the input (the library's message would quote
  // the place where it stopped).
  for (const std::string bad :
       {"{\"password\": \"hunter2-secret", "{\"password\": hunter2secret}",
        "{\"password\": 424242}", "[\"hunter2-secret\"]", "hunter2-secret", ""}) {
    auto r = ParseSecret(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "credential secret is not a JSON object of text members");
  }
  auto extra = ParseSecret(R"({"password":"x","other":{"a":[1]}})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->Password, "x");
}

TEST_F(VaultTest, OpenGivesOneObjectPerFolder) {
  EXPECT_EQ(Vault::Open("").error().Text(), "vault root required");
  EXPECT_MODE(root_, 0700);
  EXPECT_EQ(Vault::Open(root_)->get(), vault_.get());
  EXPECT_EQ(Vault::Open(root_ + "/")->get(), vault_.get());
  EXPECT_EQ(Vault::Open(fs::Join(dir_, "state/vault/./credentials"))->get(), vault_.get());
  EXPECT_NE(Vault::Open(fs::Join(dir_, "other"))->get(), vault_.get());
}

TEST_F(VaultTest, LifeOfACredential) {
  const std::string id = "cred_backup";
  ASSERT_TRUE(vault_->Put(Record(id), "first-Pa55word").ok());
  EXPECT_MODE(MetaPath(id), 0600);
  EXPECT_MODE(SecretPath(id), 0600);
  EXPECT_EQ(fs::ReadFile(SecretPath(id))->find("first-Pa55word"), std::string::npos);
  EXPECT_EQ(fs::ReadFile(MetaPath(id))->find("first-Pa55word"), std::string::npos);

  // A second Put changes nothing.
  const std::string meta_before = *fs::ReadFile(MetaPath(id));
  const std::string secret_before = *fs::ReadFile(SecretPath(id));
  Metadata again = Record(id);
  again.Username = "someone-else";
  EXPECT_EQ(vault_->Put(again, "other").error().Text(),
            "credential already exists; rotate it instead");
  EXPECT_EQ(*fs::ReadFile(MetaPath(id)), meta_before);
  EXPECT_EQ(*fs::ReadFile(SecretPath(id)), secret_before);

  auto list = vault_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const Metadata created = list->front();
  EXPECT_EQ(created.Version, 1u);
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  EXPECT_FALSE(created.LastUsedAt.has_value());
  EXPECT_EQ(meta_before.find("last_used_at"), std::string::npos);
  EXPECT_EQ(meta_before.find("{\"id\":\"cred_backup\",\"display_name\":"), 0u);

  EXPECT_EQ(vault_->Resolve(id, "backup-tools", "other-command").error().Text(),
            "credential not bound to package command");
  EXPECT_EQ(vault_->Resolve(id, "Backup-tools", "run-backup").error().Text(),
            "credential not bound to package command");

  auto rotated = vault_->Rotate(id, "svc-backup2", "second-Pa55word");
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  EXPECT_EQ(rotated->Version, 2u);
  EXPECT_EQ(rotated->Username, "svc-backup2");
  auto used = vault_->Resolve(id, "backup-tools", "run-backup");
  ASSERT_TRUE(used.ok()) << used.error().Text();
  EXPECT_EQ(used->Username, "svc-backup2");
  EXPECT_EQ(used->Password, "second-Pa55word");
  auto after_use = vault_->List();
  ASSERT_TRUE(after_use->front().LastUsedAt.has_value());
  EXPECT_EQ(after_use->front().Version, 2u);
  EXPECT_EQ(after_use->front().UpdatedAt, rotated->UpdatedAt);

  auto rebound = vault_->Rebind(id, "other-pkg", " cmd ");
  ASSERT_TRUE(rebound.ok());
  EXPECT_EQ(rebound->Version, 3u);
  EXPECT_EQ(rebound->Command, " cmd ");
  EXPECT_TRUE(vault_->Resolve(id, "other-pkg", " cmd ").ok());

  auto disabled = vault_->SetDisabled(id, true);
  ASSERT_TRUE(disabled.ok());
  EXPECT_TRUE(disabled->Disabled);
  EXPECT_EQ(disabled->Version, 3u);
  const std::string disabled_text = *fs::ReadFile(MetaPath(id));
  auto unchanged = vault_->SetDisabled(id, true);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->UpdatedAt, disabled->UpdatedAt);
  EXPECT_EQ(*fs::ReadFile(MetaPath(id)), disabled_text);
  EXPECT_EQ(vault_->Resolve(id, "other-pkg", " cmd ").error().Text(), "credential is disabled");

  // Delete when the secret is already gone still removes the record; then the id is free.
  ASSERT_TRUE(fs::Remove(SecretPath(id)).ok());
  ASSERT_TRUE(vault_->Delete(id).ok());
  EXPECT_FALSE(fs::Exists(MetaPath(id)));
  EXPECT_TRUE(vault_->Delete(id).error().Is(base::ErrorKind::kNotExist));
  EXPECT_TRUE(vault_->Put(Record(id), "third").ok());
  EXPECT_EQ(Names(root_), Sorted({"cred_backup.json", SecretFileName(id, platform::kOsName)}))
      << "no temporary file is left";
}

TEST_F(VaultTest, RefusalsLeaveFilesAlone) {
  ASSERT_TRUE(vault_->Put(Record("cred_abc"), "pw").ok());
  const std::string secret = *fs::ReadFile(SecretPath("cred_abc"));
  Metadata no_cmd = Record("cred_new");
  no_cmd.Command.clear();
  const struct {
    const char* name;
    base::Status st;
    const char* text;
  } cases[] = {
      {"put bad id", vault_->Put(Record("cred_a"), "pw"), "invalid credential record"},
      {"put no command", vault_->Put(no_cmd, "pw"), "invalid credential record"},
      {"put no password", vault_->Put(Record("cred_new"), ""), "invalid credential record"},
      {"rotate no user", St(vault_->Rotate("cred_abc", "", "pw2")),
       "username and password are required"},
      {"rotate no password", St(vault_->Rotate("cred_abc", "u", "")),
       "username and password are required"},
      {"rebind blank", St(vault_->Rebind("cred_abc", " \t", "c")),
       "package and command are required"},
      {"rotate bad id", St(vault_->Rotate("cred_../../x", "u", "p")), "invalid credential id"},
      {"disable bad id", St(vault_->SetDisabled("x", true)), "invalid credential id"},
      {"resolve bad id", St(vault_->Resolve("cred_abc/..", "p", "c")), "invalid credential id"},
      {"delete bad id", vault_->Delete("cred_a/b"), "invalid credential id"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.name;
    EXPECT_EQ(c.st.error().Text(), c.text) << c.name;
  }
  EXPECT_EQ(*fs::ReadFile(SecretPath("cred_abc")), secret);
  EXPECT_EQ(vault_->List()->front().Version, 1u);
  EXPECT_EQ(Names(root_), Sorted({"cred_abc.json", SecretFileName("cred_abc", platform::kOsName)}));
}

TEST_F(VaultTest, OlderRecordsAreRepairedAndDamagedOnesRefused) {
  const std::string old =
      R"({"id":"cred_old","display_name":"","username":"u","package":"p","command":"c",)"
      R"("disabled":false})";
  ASSERT_TRUE(fs::WriteFile(MetaPath("cred_old"), old, fs::kPrivate).ok());
  const base::Time mtime = fs::Stat(MetaPath("cred_old"))->modified;
  ASSERT_FALSE(mtime.IsZero());
  auto list = vault_->List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(list->front().CreatedAt, mtime);
  EXPECT_EQ(list->front().UpdatedAt, mtime);
  EXPECT_EQ(list->front().Version, 1u);
  const std::string rewritten = *fs::ReadFile(MetaPath("cred_old"));
  EXPECT_NE(rewritten.find("\"created_at\":\"" + mtime.Format() + "\""), std::string::npos);
  EXPECT_NE(rewritten.find("\"version\":1"), std::string::npos);

  const struct {
    const char* text;
    const char* error;
  } damaged[] = {
      {R"({"id":"cred_other","username":"u","package":"p","command":"c"})",
       "invalid credential metadata"},
      {R"({"id":"cred_old","username":"","package":"p","command":"c"})",
       "invalid credential metadata"},
      {R"({"id":"cred_old","username":"u","package":"p"})", "invalid credential metadata"},
  };
  for (const auto& d : damaged) {
    ASSERT_TRUE(fs::WriteFile(MetaPath("cred_old"), d.text, fs::kPrivate).ok());
    EXPECT_EQ(vault_->SetDisabled("cred_old", true).error().Text(), d.error) << d.text;
    EXPECT_EQ(*fs::ReadFile(MetaPath("cred_old")), d.text);
  }
}

TEST_F(VaultTest, ListSortsAndSkipsOnlyWhatIsNoRecord) {
  EXPECT_TRUE(vault_->List()->empty());
  for (const char* id : {"cred_zeta", "cred_Alpha", "cred_beta"}) {
    ASSERT_TRUE(vault_->Put(Record(id), "pw").ok());
  }
  // Leftovers of interrupted writes and folders are no records.
  ASSERT_TRUE(fs::WriteFile(fs::Join(root_, "cred_beta.json.new"), "{", fs::kPrivate).ok());
  ASSERT_TRUE(fs::WriteFile(fs::Join(root_, "cred_beta.json.tmp-00"), "{", fs::kPrivate).ok());
  ASSERT_TRUE(fs::MkdirAll(fs::Join(root_, "cred_dir.json"), fs::kPrivate).ok());
  auto list = vault_->List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cred_Alpha", "cred_beta", "cred_zeta"}));

  ASSERT_TRUE(fs::WriteFile(fs::Join(root_, "notes.json"), "{}", fs::kPrivate).ok());
  EXPECT_EQ(vault_->List().error().Text(), "invalid credential id");
}

// Two jobs work on one credential at once, each with the vault it opened: a Resolve that read
// the record before a disable must not write it back enabled afterwards.
TEST_F(VaultTest, DisableRacingResolveNeverEndsEnabled) {
  for (int round = 0; round < 40; ++round) {
    const std::string id = "cred_race" + std::to_string(round);
    ASSERT_TRUE(vault_->Put(Record(id), "pw").ok());
    std::atomic<bool> go{false};
    std::atomic<int> resolved{0};
    std::jthread user([&] {
      auto v = *Vault::Open(root_);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        if (v->Resolve(id, "backup-tools", "run-backup").ok()) resolved++;
      }
    });
    std::jthread admin([&] {
      auto v = *Vault::Open(root_);
      go.store(true);
      while (resolved.load() == 0) std::this_thread::yield();
      ASSERT_TRUE(v->SetDisabled(id, true).ok());
    });
    user.join();
    admin.join();
    auto meta = fs::ReadFile(MetaPath(id));
    ASSERT_TRUE(meta.ok());
    EXPECT_NE(meta->find("\"disabled\":true"), std::string::npos) << "round " << round;
  }
}

}  // namespace
}  // namespace zelkaro::credentialvault
