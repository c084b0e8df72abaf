#include "livecap/livecap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/testing/fake_service.h"
#include "platform/testing/os.h"

namespace zelkaro::livecap {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using platform::ServiceStatus;
using platform::testing::FakeServices;
using platform::testing::FakeServiceScript;

Json resultObject(const wire::JobResult& r) {
  auto parsed = base::json::Parse(r.Result.text);
  EXPECT_TRUE(parsed.ok()) << r.Result.text;
  return parsed.ok() ? *parsed : Json();
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

wire::JobRequest scriptRequest(const std::string& profile, std::string script, int64_t timeout) {
  wire::JobRequest r;
  r.Profile = profile;
  r.Script = std::move(script);
  r.TimeoutSeconds = timeout;
  return r;
}

TEST(ScriptTest, PolicyRefusals) {
  policy::Policy linux = policy::DefaultPolicyForOS("linux");
  policy::Policy windows = policy::DefaultPolicyForOS("windows");
  struct Case {
    const policy::Policy* policy;
    bool powershell;
    std::string script;
    int64_t timeout;
    std::string message;
  } cases[] = {
      {&linux, false, std::string(262145, 'x'), 900, "shell script size denied"},
      {&linux, false, "true", 901, "shell timeout denied"},
      {&linux, false, "", 10, "shell script size denied"},
      {&windows, false, "true", 10, "shell profile disabled"},
      {&linux, true, "Get-Date", 10, "powershell profile disabled"},
      {&windows, true, std::string(262145, 'x'), 900, "powershell script size denied"},
      {&windows, true, "Get-Date", 901, "powershell timeout denied"},
      {&windows, true, "", 10, "powershell script size denied"},
  };
  for (const auto& c : cases) {
    auto req = scriptRequest(c.powershell ? "powershell" : "shell", c.script, c.timeout);
    auto r = c.powershell ? PowerShell(base::Context::Background(), *c.policy, req)
                          : Shell(base::Context::Background(), *c.policy, req);
    EXPECT_EQ(r.State, "denied") << c.message;
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.ErrorCode, "policy_denied");
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
  // Admitted by the policy: the Windows interpreter is simply not on this machine.
  if (platform::testing::kPosix) {
    auto admitted = PowerShell(base::Context::Background(), windows,
                               scriptRequest("powershell", std::string(262144, 'x'), 900));
    EXPECT_EQ(admitted.ErrorCode, "process_start");
  }
}

TEST(ScriptTest, PowerShellInvocationNormalisesLineEnds) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd"},
      {"a\r\r\nb\n\r", "a\r\n\r\nb\r\n\r\n"},
      {"\r", "\r\n"},
      {"no line end", "no line end"},
  };
  for (const auto& c : cases) {
    Invocation inv = powerShellInvocation(c.script);
    EXPECT_EQ(inv.stdin_text, c.want);
    EXPECT_EQ(inv.args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                                  "-ExecutionPolicy", "Bypass", "-Command", "-"}));
  }
}

TEST(ScriptTest, PowerShellJobReachesTheInterpreter) {
  // A stand-in interpreter (the test child) that prints its arguments and then its input.
  policy::Policy p;
  p.Profiles.PowerShell = {true, platform::testing::NativePath(ZK_TEST_CHILD), 100, 60};
  auto req = scriptRequest("powershell", "Write-Output 1\rWrite-Output 2\nWrite-Output 3\r\n", 5);
  req.OutputLimitBytes = 1000;
  auto r = PowerShell(base::Context::Background(), p, req);
  EXPECT_EQ(r.State, "succeeded") << r.Stderr;
  EXPECT_EQ(r.Stdout,
            "-NoLogo|-NoProfile|-NonInteractive|-ExecutionPolicy|Bypass|-Command|-|"
            "Write-Output 1\r\nWrite-Output 2\r\nWrite-Output 3\r\n");
}

TEST(StatusTest, DescribesTheMachine) {
  auto r = Status();
  ASSERT_EQ(r.State, "succeeded");
  EXPECT_EQ(r.ExitCode, 0);
  Json s = resultObject(r);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"architecture", "hostname", "observed_at", "os",
                                               "os_version", "privilege", "uptime_seconds"}));
  EXPECT_EQ(s["architecture"], "amd64");
  EXPECT_EQ(s["hostname"], *platform::HostName());
  EXPECT_EQ(s["os"], platform::kOsName);
  ASSERT_TRUE(s["os_version"].is_array());
  ASSERT_EQ(s["os_version"].size(), 3u);
  EXPECT_EQ(s["os_version"][0], platform::KernelVersion().major);
  EXPECT_EQ(s["privilege"], platform::IsElevated() ? "administrator" : "standard-user");
  EXPECT_TRUE(s["uptime_seconds"].is_number_integer());
  EXPECT_TRUE(base::Time::Parse(s["observed_at"].get<std::string>()).ok());
}

wire::JobRequest serviceRequest(const std::string& action, const std::string& name_json,
                                int64_t timeout = 5) {
  wire::JobRequest r;
  r.Profile = "service." + action;
  r.ArgumentsJSON = name_json.empty() ? "" : R"({"name":)" + name_json + "}";
  r.TimeoutSeconds = timeout;
  return r;
}

std::string jsonText(const std::string& s) { return base::json::Dump(Json(s)); }

class ServiceTest : public ::testing::Test {
 protected:
  wire::JobResult run(const wire::JobRequest& req) {
    return Service(base::Context::Background(), req, services.Factory());
  }
  FakeServices services;
};

TEST_F(ServiceTest, StatusLeavesTheServiceAlone) {
  services.Add("zelkaroAgent", ServiceStatus{platform::kServiceRunning, 321, 0});
  auto r = run(serviceRequest("status", jsonText("zelkaroAgent")));
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  Json s = resultObject(r);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"action", "name", "observed_at", "process_id",
                                               "state", "win32_exit_code"}));
  EXPECT_EQ(s["action"], "status");
  EXPECT_EQ(s["name"], "zelkaroAgent");
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["process_id"], 321);
  EXPECT_EQ(s["win32_exit_code"], 0);
  EXPECT_EQ(services.Calls(),
            (std::vector<std::string>{"connect", "open zelkaroAgent", "query zelkaroAgent"}));
}

TEST_F(ServiceTest, NamesMustBeExactAndValid) {
  std::string longest(256, 'a');
  services.Add(longest, ServiceStatus{platform::kServiceStopped, 0, 0});
  EXPECT_EQ(run(serviceRequest("status", jsonText(longest))).State, "succeeded");

  std::vector<std::string> bad_args = {
      R"({"name":"svc "})",
      R"({"name":" svc"})",
      R"({"name":""})",
      "{\"name\":\"" + std::string(257, 'a') + "\"}",
      R"({"name":"dom\\svc"})",
      R"({"name":"svc\n"})",
      R"({"name":"a;b"})",
      R"({})",
      R"({"name":7})",
      R"(["svc"])",
      "not json",
      "",
  };
  for (const std::string& args : bad_args) {
    wire::JobRequest req = serviceRequest("status", "");
    req.ArgumentsJSON = args;
    auto r = run(req);
    EXPECT_EQ(r.State, "denied") << args;
    EXPECT_EQ(r.ErrorCode, "service_input_invalid") << args;
    EXPECT_EQ(r.ErrorMessage, "a valid exact service name is required");
  }
}

TEST_F(ServiceTest, RestartOfAStoppedServiceOnlyStartsIt) {
  FakeServiceScript s;
  s.status = {platform::kServiceStopped, 0, 0};
  s.after_start = std::vector<ServiceStatus>{{platform::kServiceStartPending, 77, 0},
                                             {platform::kServiceRunning, 77, 0}};
  services.Add("svc", s);
  auto r = run(serviceRequest("restart", jsonText("svc")));
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(resultObject(r)["state"], "running");
  EXPECT_EQ(resultObject(r)["action"], "restart");
  EXPECT_EQ(services.Count("start svc"), 1);
  EXPECT_EQ(services.Count("stop svc"), 0);
}

TEST_F(ServiceTest, RestartOfARunningServiceStopsThenStarts) {
  services.Add("svc", ServiceStatus{platform::kServiceRunning, 5, 0});
  auto r = run(serviceRequest("restart", jsonText("svc")));
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(services.Calls(),
            (std::vector<std::string>{"connect", "open svc", "query svc", "stop svc", "query svc",
                                      "start svc", "query svc", "query svc"}));
  EXPECT_EQ(resultObject(r)["process_id"], 4242);
}

TEST_F(ServiceTest, ActionFailures) {
  services.Add("running", ServiceStatus{platform::kServiceRunning, 5, 0});
  auto start = run(serviceRequest("start", jsonText("running")));
  EXPECT_EQ(start.State, "failed");
  EXPECT_EQ(start.ExitCode, -1);
  EXPECT_EQ(start.ErrorCode, "service_action_failed");
  EXPECT_EQ(start.ErrorMessage, "service already running");

  // A stop that never finishes runs into the job's time-out.
  FakeServiceScript stuck;
  stuck.status = {platform::kServiceRunning, 9, 0};
  stuck.after_stop = std::vector<ServiceStatus>{{platform::kServiceStopPending, 9, 0}};
  services.Add("stuck", stuck);
  auto stop = run(serviceRequest("stop", jsonText("stuck"), 1));
  EXPECT_EQ(stop.State, "failed");
  EXPECT_EQ(stop.ErrorCode, "service_action_failed");
  EXPECT_EQ(stop.ErrorMessage, "context deadline exceeded");
  EXPECT_EQ(services.Current("stuck").state, platform::kServiceStopPending);

  FakeServiceScript broken;
  broken.status = {platform::kServiceStopped, 0, 0};
  broken.query_error = base::Error("query refused");
  services.Add("broken", broken);
  auto restart = run(serviceRequest("restart", jsonText("broken")));
  EXPECT_EQ(restart.ErrorCode, "service_action_failed");
  EXPECT_EQ(restart.ErrorMessage, "query refused");
  auto status = run(serviceRequest("status", jsonText("broken")));
  EXPECT_EQ(status.State, "failed");
  EXPECT_EQ(status.ErrorCode, "service_query_failed");
  EXPECT_EQ(status.ErrorMessage, "query refused");
}

TEST_F(ServiceTest, StopWaitsForStopped) {
  FakeServiceScript s;
  s.status = {platform::kServiceRunning, 9, 0};
  s.after_stop = std::vector<ServiceStatus>{{platform::kServiceStopPending, 9, 0},
                                            {platform::kServiceStopped, 0, 1067}};
  services.Add("svc", s);
  auto r = run(serviceRequest("stop", jsonText("svc")));
  ASSERT_EQ(r.State, "succeeded") << r.ErrorMessage;
  Json o = resultObject(r);
  EXPECT_EQ(o["state"], "stopped");
  EXPECT_EQ(o["win32_exit_code"], 1067);
}

TEST_F(ServiceTest, UnknownActionsAndMissingServices) {
  services.Add("svc", ServiceStatus{platform::kServiceRunning, 5, 0});
  auto pause = run(serviceRequest("pause", jsonText("svc")));
  EXPECT_EQ(pause.State, "denied");
  EXPECT_EQ(pause.ErrorCode, "profile_denied");
  EXPECT_EQ(pause.ErrorMessage, "unknown service action");
  EXPECT_EQ(services.Count("stop svc") + services.Count("start svc"), 0);

  auto missing = run(serviceRequest("status", jsonText("nope")));
  EXPECT_EQ(missing.State, "failed");
  EXPECT_EQ(missing.ErrorCode, "service_not_found");
  EXPECT_EQ(missing.ErrorMessage, "service nope does not exist");

  services.SetConnectError(base::Error("access is denied"));
  auto manager = run(serviceRequest("status", jsonText("svc")));
  EXPECT_EQ(manager.ErrorCode, "service_manager");
  EXPECT_EQ(manager.ErrorMessage, "access is denied");
}

TEST(ServiceStateTest, Names) {
  std::vector<std::string> names;
  for (uint32_t s = 0; s <= 8; ++s) names.push_back(ServiceStateName(s));
  EXPECT_EQ(names, (std::vector<std::string>{"unknown", "stopped", "start_pending", "stop_pending",
                                             "running", "continue_pending", "pause_pending",
                                             "paused", "unknown"}));
}

struct RestartRecorder {
  int privilege_calls = 0;
  std::vector<std::string> messages;
  std::optional<base::Error> privilege_error, restart_error;
  RestartFunctions functions() {
    return {[this]() -> base::Status {
              ++privilege_calls;
              if (privilege_error) return *privilege_error;
              return base::Ok();
            },
            [this](const std::string& m) -> base::Status {
              messages.push_back(m);
              if (restart_error) return *restart_error;
              return base::Ok();
            }};
  }
};

TEST(RebootTest, CancelledJobDoesNotRestart) {
  RestartRecorder rec;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = Reboot(ctx, wire::JobRequest{}, rec.functions());
  EXPECT_EQ(r.State, "canceled");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.ErrorCode, "canceled");
  EXPECT_EQ(r.ErrorMessage, "context canceled");
  EXPECT_EQ(rec.privilege_calls, 0);
  EXPECT_TRUE(rec.messages.empty());
}

TEST(RebootTest, RequestsTheRestart) {
  RestartRecorder rec;
  auto r = Reboot(base::Context::Background(), wire::JobRequest{}, rec.functions());
  ASSERT_EQ(r.State, "succeeded");
  EXPECT_EQ(rec.privilege_calls, 1);
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"Brackwell Pellory authorized restart"}));
  Json o = resultObject(r);
  EXPECT_EQ(keys(o), (std::vector<std::string>{"requested_at", "restart_requested"}));
  EXPECT_EQ(o["restart_requested"], true);
}

TEST(RebootTest, Failures) {
  struct Case {
    std::optional<base::Error> privilege, restart;
    std::string message;
  } cases[] = {
      {base::Error("privilege not held"), std::nullopt, "privilege not held"},
      {std::nullopt, base::Error("reboot: operation not permitted"),
       "reboot: operation not permitted"},
      {std::nullopt, base::Error(""), "Windows rejected the restart request"},
  };
  for (const auto& c : cases) {
    RestartRecorder rec;
    rec.privilege_error = c.privilege;
    rec.restart_error = c.restart;
    auto r = Reboot(base::Context::Background(), wire::JobRequest{}, rec.functions());
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.ErrorCode, "reboot_failed");
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
}

TEST(WindowTest, Rules) {
  base::Time now = base::Time::FromUnix(1700000000);
  auto at = [&](int64_t seconds) { return now.Add(std::chrono::seconds(seconds)); };
  struct Case {
    const char* name;
    base::Time not_before, expires_at;
    int64_t timeout;
    std::string state, code, message;  // state empty: allowed
  } cases[] = {
      {"inside the window", at(-10), at(600), 60, "", "", ""},
      {"exactly the time-out left", at(-10), at(60), 60, "", "", ""},
      {"one second short", at(-10), at(60), 61, "denied", "expired",
       "job authorization window expired"},
      {"half a second short", at(-10), now.Add(59500ms), 60, "denied", "expired",
       "job authorization window expired"},
      {"zero time-out", at(-10), at(600), 0, "denied", "expired",
       "job authorization window expired"},
      {"negative time-out", at(-10), at(600), -1, "denied", "expired",
       "job authorization window expired"},
      {"expired", at(-600), at(-1), 1, "denied", "expired", "job authorization window expired"},
      {"expires now", at(-600), now, 1, "denied", "expired", "job authorization window expired"},
      {"starts now", now, at(10), 10, "", "", ""},
      {"too early", at(1), at(600), 60, "deferred", "not_before", "job is not eligible yet"},
      {"empty window", at(-10), at(-10), 1, "denied", "invalid_schedule",
       "not_before and expires_at are required"},
      {"reversed window", at(10), at(-10), 1, "denied", "invalid_schedule",
       "not_before and expires_at are required"},
      {"no not_before", base::Time(), at(600), 60, "denied", "invalid_schedule",
       "not_before and expires_at are required"},
      {"no expires_at", at(-10), base::Time(), 60, "denied", "invalid_schedule",
       "not_before and expires_at are required"},
  };
  for (const auto& c : cases) {
    wire::JobRequest req;
    req.NotBefore = c.not_before;
    req.ExpiresAt = c.expires_at;
    req.TimeoutSeconds = c.timeout;
    auto [allowed, r] = ValidateWindow(now, req);
    EXPECT_EQ(allowed, c.state.empty()) << c.name;
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.name;
    if (!allowed) {
      EXPECT_EQ(r.ExitCode, -1) << c.name;
    }
  }
}

TEST(FailedTest, WithAndWithoutError) {
  base::Error e("boom");
  auto with = failed("status_failed", &e);
  EXPECT_EQ(with.State, "failed");
  EXPECT_EQ(with.ExitCode, -1);
  EXPECT_EQ(with.ErrorCode, "status_failed");
  EXPECT_EQ(with.ErrorMessage, "boom");
  EXPECT_EQ(failed("x", nullptr).ErrorMessage, "unknown Windows capability failure");
}

}  // namespace
}  // namespace zelkaro::livecap
