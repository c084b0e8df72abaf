// The agent's downtime during a console self-update: from the old agent's last line before it
// sends the update job's result to the new agent's "connected" line, against the floor of a cold
// start of the same agent (process start to "connected") measured in the same run.
//
//   update_downtime_posix [rounds]      (default 10; run from a release build)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"
#include "tests/integration/subreaper_posix.h"

namespace zelkaro::itest {
namespace {

namespace fs = platform::fs;
namespace sfs = std::filesystem;

// Seconds of a log line's "2006/01/02 15:04:05.000000" prefix within the day.
double LineTime(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// The time of the first line after offset from that contains needle, and the offset after it.
double Find(const std::string& log, const std::string& needle, size_t* from) {
  size_t at = log.find(needle, *from);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  *from = at + needle.size();
  return LineTime(log.substr(start, at - start));
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s min %7.1f  median %7.1f  max %7.1f ms\n", what, ms.front(), ms[ms.size() / 2],
              ms.back());
}

int Run(int rounds) {
  Subreaper reaper;
  TempDir tmp;
  Broker broker(tmp.Sub("broker"), {"--auto-approve"});
  Agent agent(tmp.Sub("agent"), "a_bench_update", broker);
  if (!agent.EnableUpdates(broker).ok()) return 1;
  const std::string install = fs::Dir(agent.ConfigPath());
  const std::string installed = install + "/zelkaro-agent";
  const std::string log_path = agent.StateDir() + "/agent.log";
  const std::string original = *fs::ReadFile(AgentBin());
  (void)fs::WriteFile(installed, original, fs::kPublicExecutable);
  agent.binary = installed;

  // The floor: cold starts of the installed agent, process start to "connected".
  std::vector<double> cold;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    Proc& p = agent.Start();
    if (p.WaitFor("connected operating_mode", 60s) == std::string::npos) return 1;
    cold.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    agent.Kill();
  }

  Proc& p = agent.Start();
  if (p.WaitFor("connected operating_mode", 60s) == std::string::npos) return 1;
  std::vector<double> down;
  sfs::create_directories(tmp.Sub("new"));
  for (int i = 0; i < rounds; ++i) {
    const std::string rebuilt = tmp.Sub("new/zelkaro-agent");
    (void)fs::WriteFile(rebuilt, original + "\nround " + std::to_string(i) + "\n",
                        fs::kPublicExecutable);
    const std::string bundle = tmp.Sub("bundle.zip");
    if (broker.Cli("bundle", {"--kind", "agent", "--out", bundle, rebuilt}).exit_code != 0)
      return 1;
    size_t before = fs::ReadFile(log_path)->size();
    CommandResult r =
        broker.Cli("job", {agent.id(), "--profile", "agent.update", "--bundle", bundle});
    if (r.out.find("\"succeeded\"") == std::string::npos) {
      std::fprintf(stderr, "update failed: %s %s\n", r.out.c_str(), r.err.c_str());
      return 1;
    }
    double started = -1, connected = -1;
    bool ok = Eventually(
        [&] {
          std::string log = *fs::ReadFile(log_path);
          size_t from = before;
          started = Find(log, "update process started", &from);
          connected = started < 0 ? -1 : Find(log, "connected operating_mode", &from);
          return connected >= 0;
        },
        60s);
    if (!ok) {
      std::fprintf(stderr, "the new agent did not connect\n");
      return 1;
    }
    down.push_back((connected - started) * 1000);
  }
  Report("cold start to connected (floor)", cold);
  Report("self-update downtime", down);
  std::vector<double> ratio;
  std::sort(cold.begin(), cold.end());
  for (double d : down) ratio.push_back(d / cold[cold.size() / 2]);
  std::sort(ratio.begin(), ratio.end());
  std::printf("downtime / median cold start: min %.2f  median %.2f  max %.2f\n", ratio.front(),
              ratio[ratio.size() / 2], ratio.back());
  return 0;
}

}  // namespace
}  // namespace zelkaro::itest

int main(int argc, char** argv) { return zelkaro::itest::Run(argc > 1 ? std::atoi(argv[1]) : 10); }
