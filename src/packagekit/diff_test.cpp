#include "packagekit/diff.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelkaro::packagekit {
namespace {

Command ReadOnly() {
  Command c;
  c.Entrypoint = "run.ps1";
  c.Runtime = "powershell";
  c.TimeoutSeconds = 60;
  c.InputSchema = SchemaObject{{"type", "object"}};
  c.OutputSchema = SchemaObject{{"type", "object"}};
  return c;
}

Manifest Current() {
  Manifest m;
  m.Name = "disk-tools";
  m.Version = "1.0.0";
  Command run_as = ReadOnly();
  run_as.RunAsCredential = true;
  run_as.CredentialScopes = {"domain"};
  Command confirmed = ReadOnly();
  confirmed.Mutating = true;
  confirmed.RequiresConfirmation = true;
  m.Commands = {{"query", ReadOnly()}, {"repair", run_as}, {"wipe", confirmed}};
  return m;
}

std::string Written(const PermissionDiff& d) { return base::json::Marshal(d); }

TEST(DiffTest, OneRowPerKindOfChange) {
  using Mutate = std::function<void(Manifest&)>;
  auto on = [](const char* name, std::function<void(Command&)> f) {
    return [name, f](Manifest& m) { f(m.Commands.at(name)); };
  };
  struct Case {
    const char* name;
    Mutate mutate;
    std::vector<PermissionChange> want;
  };
  const Case cases[] = {
      {"target added",
       [](Manifest& m) {
         m.ExecutionTargets = {"agent", "broker"};
       },
       {{"execution_target_added", "", "adds broker execution"}}},
      {"target listed twice",
       [](Manifest& m) {
         m.ExecutionTargets = {"broker", "broker"};
       },
       {{"execution_target_added", "", "adds broker execution"},
        {"execution_target_added", "", "adds broker execution"}}},
      {"explicit agent is not new", [](Manifest& m) { m.ExecutionTargets = {"agent"}; }, {}},
      {"command added",
       [](Manifest& m) { m.Commands["report"] = ReadOnly(); },
       {{"command_added", "report", "adds a callable command"}}},
      {"became mutating",
       on("query", [](Command& c) { c.Mutating = true; }),
       {{"command_became_mutating", "query", "changes from read-only to mutating"}}},
      {"confirmation required",
       on("query", [](Command& c) { c.RequiresConfirmation = true; }),
       {{"confirmation_changed", "query", "changes the command confirmation declaration"}}},
      {"confirmation dropped",
       on("wipe", [](Command& c) { c.RequiresConfirmation = false; }),
       {{"confirmation_changed", "wipe", "changes the command confirmation declaration"}}},
      {"run-as enabled",
       on("query",
          [](Command& c) {
            c.RunAsCredential = true;
            c.CredentialScopes = {"domain"};
          }),
       {{"credential_scope_added", "query", "adds credential scope domain"},
        {"run_as_credential_enabled", "query", "enables execution under a stored credential"}}},
      {"optional run-as enabled",
       on("repair",
          [](Command& c) {
            c.RunAsCredential = false;
            c.OptionalRunAsCredential = true;
          }),
       {{"optional_run_as_credential_enabled", "repair",
         "enables optional execution under a stored credential"}}},
      {"scopes added, sorted",
       on("repair",
          [](Command& c) {
            c.CredentialScopes = {"domain", "b", "a"};
          }),
       {{"credential_scope_added", "repair", "adds credential scope a"},
        {"credential_scope_added", "repair", "adds credential scope b"}}},
      {"narrowing is not reported",
       [](Manifest& m) {
         m.Commands.erase("query");
         m.Commands.at("repair").RunAsCredential = false;
         m.Commands.at("repair").CredentialScopes.clear();
         m.Commands.at("wipe").Mutating = false;
       },
       {}},
      {"other fields are not reported",
       [](Manifest& m) {
         m.Version = "2.0.0";
         m.Platforms = {"linux-amd64"};
         m.Files = {"x"};
         Command& c = m.Commands.at("query");
         c.Description = "new";
         c.Entrypoint = "other.sh";
         c.Runtime = "shell";
         c.TimeoutSeconds = 900;
         c.InputSchema.reset();
         c.EmailErrors = true;
       },
       {}},
      {"sorted by kind, then command",
       [](Manifest& m) {
         m.Commands.at("wipe").CredentialScopes = {"z"};
         m.Commands.at("query").CredentialScopes = {"z"};
         m.Commands.at("query").Mutating = true;
         m.ExecutionTargets = {"pellory"};
       },
       {{"command_became_mutating", "query", "changes from read-only to mutating"},
        {"credential_scope_added", "query", "adds credential scope z"},
        {"credential_scope_added", "wipe", "adds credential scope z"},
        {"execution_target_added", "", "adds pellory execution"}}},
  };
  for (const auto& c : cases) {
    Manifest proposed = Current();
    c.mutate(proposed);
    PermissionDiff d = DiffPermissions(Current(), proposed);
    EXPECT_EQ(d.RequiresApproval, !c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(d.Changes.has_value()) << c.name;
    } else {
      ASSERT_TRUE(d.Changes.has_value()) << c.name;
      EXPECT_EQ(*d.Changes, c.want) << c.name;
    }
  }
}

TEST(DiffTest, FirstInstallAgainstAnEmptyManifest) {
  Manifest proposed;
  proposed.Commands["query"] = ReadOnly();
  EXPECT_EQ(Written(DiffPermissions(Manifest{}, proposed)),
            R"({"changes":[{"kind":"command_added","command":"query",)"
            R"("detail":"adds a callable command"}],"requires_approval":true})");

  // A new mutating, confirmed command with a credential reports each widening it sets.
  Command full = ReadOnly();
  full.Mutating = full.RequiresConfirmation = full.OptionalRunAsCredential = true;
  full.CredentialScopes = {"s"};
  proposed.Commands = {{"fix", full}};
  proposed.ExecutionTargets = {"broker"};
  auto d = DiffPermissions(Manifest{}, proposed);
  ASSERT_TRUE(d.Changes.has_value());
  std::vector<std::string> kinds;
  for (const auto& c : *d.Changes) kinds.push_back(c.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"command_added", "command_became_mutating",
                                             "confirmation_changed", "credential_scope_added",
                                             "execution_target_added",
                                             "optional_run_as_credential_enabled"}));
}

TEST(DiffTest, NoChangesIsNullNotAnEmptyList) {
  PermissionDiff same = DiffPermissions(Current(), Current());
  EXPECT_EQ(Written(same), R"({"changes":null,"requires_approval":false})");
  EXPECT_EQ(Written(DiffPermissions(Manifest{}, Manifest{})),
            R"({"changes":null,"requires_approval":false})");
  // The target change has no "command" key.
  Manifest broker = Current();
  broker.ExecutionTargets = {"broker"};
  EXPECT_EQ(Written(DiffPermissions(Current(), broker)),
            R"({"changes":[{"kind":"execution_target_added","detail":"adds broker execution"}],)"
            R"("requires_approval":true})");
}

}  // namespace
}  // namespace zelkaro::packagekit
