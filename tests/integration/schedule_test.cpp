// Local schedules end to end: the development broker sends a schedule to the real agent, which
// runs it as a package command on its own, survives a crash in the middle of a run, and uploads
// the result until the broker has it exactly once.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
using base::json::Json;

// "it-sched" 1.0.0 with the command "slow": notes each start in marker, takes a few seconds.
std::string WritePackage(const TempDir& tmp, const std::string& marker) {
  const std::string dir = tmp.Sub("pkg");
  EXPECT_TRUE(fs::MkdirAll(fs::Join(dir, "bin"), fs::kPrivate).ok());
  const std::string manifest = R"({
    "schemaVersion": "1.0", "name": "it-sched", "version": "1.0.0", "publisher": "Integration",
    "description": "", "zelkaroVersion": ">=0.9.0", "platforms": ["linux-amd64"],
    "commands": {
      "slow": {"description": "", "entrypoint": "bin/slow.sh", "runtime": "shell",
               "mutating": false, "requiresConfirmation": false, "timeoutSeconds": 60,
               "inputSchema": {"type": "object"},
               "outputSchema": {"type": "object", "required": ["runs"]}}
    }})";
  EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "manifest.json"), manifest, fs::kPrivate).ok());
  const std::string script = "echo start >> '" + marker +
                             "'\nsleep 3\necho \"{\\\"runs\\\": $(wc -l < '" + marker + "')}\"\n";
  EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "bin/slow.sh"), script, fs::kPrivate).ok());
  return dir;
}

std::vector<Json> Lines(const CommandResult& r) {
  std::vector<Json> out;
  for (const auto& line : base::Split(r.out, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    auto parsed = base::json::Parse(line);
    out.push_back(parsed.ok() ? *parsed : Json(line));
  }
  return out;
}

TEST(ScheduleTest, ARunCutByACrashRunsAgainAndItsResultArrivesOnce) {
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_it_schedules", broker);
  agent.timings += ",schedule=1s";
  ASSERT_TRUE(agent.TrustPackageKey(broker).ok());
  Proc* proc = &agent.Start();
  ASSERT_NE(proc->WaitFor("connected operating_mode", 60s), std::string::npos) << proc->Output();

  const std::string marker = tmp.Sub("runs.txt");
  const std::string zip = tmp.Sub("it-sched.zip");
  CommandResult built =
      RunCommand({BrokerBin(), "package", "build", WritePackage(tmp, marker), zip});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  CommandResult installed =
      broker.Cli("job", {agent.id(), "--profile", "package.install", "--package-file", zip});
  ASSERT_NE(installed.out.find("\"succeeded\""), std::string::npos)
      << installed.out << installed.err;

  // The broker loses its first acknowledgement: the agent must send the result again.
  ASSERT_EQ(broker.Cli("scheduled-results-mode", {"lose-ack"}).exit_code, 0);
  const std::string specs = tmp.Sub("specs.json");
  Json spec = {{"id", "s-crash"},
               {"kind", "interval"},
               {"every_seconds", 3600},
               {"catch_up", "latest"},
               {"enabled", true},
               {"package", "it-sched"},
               {"command", "slow"},
               {"arguments", Json::object()},
               {"created_at", base::Time::Now().Add(-std::chrono::seconds(10)).Format()}};
  ASSERT_TRUE(fs::WriteFile(specs, Json::array({spec}).dump(), fs::kPrivate).ok());
  CommandResult sent = broker.Cli("schedule", {agent.id(), "--file", specs});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_NE(proc->WaitFor("schedule snapshot applied count=1", 30s), std::string::npos)
      << proc->Output();

  // The run starts; the agent dies in the middle of it and starts again.
  auto runs = [&] {
    auto text = fs::ReadFile(marker);
    return text.ok() ? base::Split(base::TrimSpace(*text), '\n').size() : 0;
  };
  ASSERT_TRUE(Eventually([&] { return runs() == 1; }, 30s)) << proc->Output();
  agent.Kill();
  proc = &agent.Start();
  ASSERT_NE(proc->WaitFor("schedule completed schedule=s-crash", 60s), std::string::npos)
      << proc->Output();
  EXPECT_EQ(runs(), 2u);

  // Stored by the broker, its answer lost, sent again (and again) until the broker answers.
  auto stored = [&] { return Lines(broker.Cli("scheduled-results", {agent.id()})); };
  auto repeats = [&] {
    auto r = stored();
    return r.empty() ? -1 : r[0].value("repeats", -1);
  };
  ASSERT_TRUE(Eventually([&] { return repeats() >= 1; }, 30s)) << proc->Output();
  // Read before the switch: a pass may deliver and be acknowledged before the switch returns.
  const int before = repeats();
  ASSERT_EQ(broker.Cli("scheduled-results-mode", {"ok"}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return repeats() > before; }, 30s)) << proc->Output();
  // Until the broker has logged a repeat it acknowledged (a pass under the old mode may still
  // have been on its way), then a few more passes: once acknowledged, nothing more is sent.
  auto acknowledged = [&] {
    const std::string out = broker.proc().Output();
    const size_t at = out.rfind("scheduled result repeat ");
    if (at == std::string::npos) return false;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.find("mode lose-ack") == std::string::npos;
  };
  ASSERT_TRUE(Eventually(acknowledged, 30s)) << broker.proc().Output();
  std::this_thread::sleep_for(3s);
  const int settled = repeats();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(repeats(), settled);
  std::vector<Json> results = stored();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["schedule_id"], "s-crash");
  EXPECT_EQ(results[0]["state"], "succeeded") << results[0];
  EXPECT_EQ(results[0].value("differing_repeats", -1), 0) << results[0];
  EXPECT_EQ(runs(), 2u);
}

}  // namespace
}  // namespace zelkaro::itest
