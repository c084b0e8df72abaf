#include "policy/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zelkaro::policy {
namespace {

std::string refusal(const base::Result<std::string>& r) { return r.ok() ? "" : r.error().Text(); }

TEST(PolicyTest, WindowsDefaultBoundsPowerShellScripts) {
  Policy p = DefaultPolicyForOS("windows");
  struct Case {
    size_t script_bytes;
    int64_t timeout;
    std::string want;  // empty: admitted
  } cases[] = {
      {262144, 900, ""},
      {1, 1, ""},
      {262145, 900, "powershell script size denied"},
      {0, 900, "powershell script size denied"},
      {262144, 901, "powershell timeout denied"},
      {10, 0, "powershell timeout denied"},
      {10, -5, "powershell timeout denied"},
      {0, 0, "powershell script size denied"},  // size is checked before the time-out
  };
  for (const auto& c : cases) {
    auto r = p.PowerShell(std::string(c.script_bytes, 'x'), c.timeout);
    EXPECT_EQ(refusal(r), c.want) << c.script_bytes << " bytes, " << c.timeout << " s";
    if (c.want.empty()) {
      EXPECT_EQ(*r, kWindowsPowerShellPath);
    }
  }
  EXPECT_EQ(refusal(p.Shell("echo hi", 10)), "shell profile disabled");
}

TEST(PolicyTest, LinuxDefaultEnablesOnlyTheShell) {
  Policy p = DefaultPolicyForOS("linux");
  EXPECT_EQ(p.Revision, 4);
  EXPECT_EQ(refusal(p.PowerShell("Get-Date", 10)), "powershell profile disabled");
  auto r = p.Shell(std::string(262144, 'x'), 900);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/bin/sh");
  EXPECT_EQ(refusal(p.Shell(std::string(262145, 'x'), 900)), "shell script size denied");
  EXPECT_EQ(refusal(p.Shell("true", 901)), "shell timeout denied");
  EXPECT_EQ(refusal(p.Shell("", 10)), "shell script size denied");
}

TEST(PolicyTest, DefaultsAsJson) {
  EXPECT_EQ(base::json::Marshal(DefaultPolicyForOS("windows")),
            R"({"revision":4,"profiles":{"powershell":{"enabled":true,"executable":)"
            R"("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",)"
            R"("max_script_bytes":262144,"max_timeout_seconds":900},"shell":{"enabled":false,)"
            R"("executable":"","max_script_bytes":0,"max_timeout_seconds":0}}})");
  EXPECT_EQ(base::json::Marshal(DefaultPolicyForOS("linux")),
            R"({"revision":4,"profiles":{"powershell":{"enabled":false,"executable":"",)"
            R"("max_script_bytes":0,"max_timeout_seconds":0},"shell":{"enabled":true,)"
            R"("executable":"/bin/sh","max_script_bytes":262144,"max_timeout_seconds":900}}})");
  Policy unknown = DefaultPolicyForOS("plan9");
  EXPECT_FALSE(unknown.Profiles.PowerShell.Enabled);
  EXPECT_FALSE(unknown.Profiles.Shell.Enabled);
}

TEST(PolicyTest, RefusalOrder) {
  struct Case {
    const char* name;
    bool enabled;
    const char* executable;
    int64_t max_script_bytes, max_timeout;
    std::string script;
    int64_t timeout;
    std::string want;
  } cases[] = {
      {"disabled wins over everything", false, "/bin/bash", 0, 0, "", 0, "shell profile disabled"},
      {"unadmitted interpreter", true, "/bin/bash", 100, 100, "true", 1,
       "shell executable is not an admitted fixed POSIX authority"},
      {"empty interpreter", true, "", 100, 100, "true", 1,
       "shell executable is not an admitted fixed POSIX authority"},
      {"interpreter is compared exactly", true, "/bin/sh ", 100, 100, "true", 1,
       "shell executable is not an admitted fixed POSIX authority"},
      {"zero size bound", true, "/bin/zsh", 0, 100, "true", 1, "shell script size denied"},
      {"zero time-out bound", true, "/bin/zsh", 100, 0, "true", 1, "shell timeout denied"},
      {"zsh admitted", true, "/bin/zsh", 100, 100, "true", 100, ""},
  };
  for (const auto& c : cases) {
    Policy p;
    p.Profiles.Shell.Enabled = c.enabled;
    p.Profiles.Shell.Executable = c.executable;
    p.Profiles.Shell.MaxScriptBytes = c.max_script_bytes;
    p.Profiles.Shell.MaxTimeoutSeconds = c.max_timeout;
    EXPECT_EQ(refusal(p.Shell(c.script, c.timeout)), c.want) << c.name;
  }
  Policy p;
  p.Profiles.PowerShell = {true, "", 100, 100};
  EXPECT_EQ(refusal(p.PowerShell("x", 1)), "powershell executable is not configured");
  p.Profiles.PowerShell = {true, "pwsh", 0, 100};
  EXPECT_EQ(refusal(p.PowerShell("x", 1)), "powershell script size denied");
}

}  // namespace
}  // namespace zelkaro::policy
