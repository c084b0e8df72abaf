#include <gtest/gtest.h>

#include <string>

#include "livecap/livecap.h"

namespace zelkaro::livecap {
namespace {

wire::JobRequest scriptRequest(const std::string& profile, std::string script, int64_t timeout) {
  wire::JobRequest r;
  r.Profile = profile;
  r.Script = std::move(script);
  r.TimeoutSeconds = timeout;
  return r;
}

// A shell script of exactly n bytes that prints "ok".
std::string paddedScript(size_t n) {
  std::string tail = "echo ok\n";
  std::string script;
  while (script.size() + tail.size() + 80 <= n) script += ": " + std::string(77, 'p') + "\n";
  script += ":" + std::string(n - script.size() - tail.size() - 2, ' ') + "\n";
  return script + tail;
}

TEST(ScriptTest, ShellRunsTheScriptFromStandardInput) {
  policy::Policy linux = policy::DefaultPolicyForOS("linux");
  // "-f" turns off file name expansion.
  auto r = Shell(base::Context::Background(), linux,
                 scriptRequest("shell", "echo $((1+2)); echo *; exit 4", 10));
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Stdout, "3\n*\n");

  // The largest admitted script (far more than a pipe holds) and the longest time-out.
  std::string big = paddedScript(262144);
  ASSERT_EQ(big.size(), 262144u);
  auto ok = Shell(base::Context::Background(), linux, scriptRequest("shell", big, 900));
  EXPECT_EQ(ok.State, "succeeded") << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "ok\n");
}

}  // namespace
}  // namespace zelkaro::livecap
