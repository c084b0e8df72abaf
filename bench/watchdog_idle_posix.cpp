// The watchdog at rest: resident memory and CPU time of the real zelkaro-recovery program over an
// idle period with its recovery session open to the development broker (pings at the broker's
// heartbeat), beside the agent's own figures over the same period as the floor.
//
//   build/release/bench/watchdog_idle [idle_seconds=600] [heartbeat=30s]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "tests/integration/harness.h"

using namespace zelkaro;
using namespace std::chrono_literals;

namespace {

// User plus system CPU time of the process in milliseconds.
double CpuMs(int pid) {
  auto text = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return -1;
  // Fields after the command name, which ends with the last ')'.
  auto fields = base::Split(base::TrimSpace(text->substr(text->rfind(')') + 2)), ' ');
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool Connected(itest::Broker& broker, const std::string& id, const char* field) {
  auto agents = base::json::Parse(broker.Cli("agents", {}).out);
  if (!agents.ok()) return false;
  for (const auto& a : *agents) {
    if (a.value("agent_id", "") == id) return a.value(field, false);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::stoi(argv[1]) : 600;
  const std::string heartbeat = argc > 2 ? argv[2] : "30s";
  itest::TempDir tmp;
  itest::Broker broker(tmp.Sub("broker"), {"--auto-approve", "--recovery-heartbeat", heartbeat});
  itest::Agent agent(tmp.Sub("agent"), "a_bench_watchdog", broker);
  agent.timings = "";  // the product's own timings
  itest::Proc& a = agent.Start();
  if (a.WaitFor("connected operating_mode", 60s) == std::string::npos) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", a.Output().c_str());
    return 1;
  }
  std::vector<std::string> env = agent.Env();
  itest::Proc w({itest::RecoveryBin(), "-config", agent.ConfigPath(), "-ca", agent.CaPath()}, env);
  if (!itest::Eventually([&] { return Connected(broker, agent.id(), "watchdog_connected"); },
                         60s)) {
    std::fprintf(stderr, "watchdog did not connect:\n%s\n", w.Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past start-up
  const double w0 = CpuMs(w.Pid()), a0 = CpuMs(a.Pid());
  const long wrss0 = itest::ProcStatusKb(w.Pid(), "VmRSS"),
             arss0 = itest::ProcStatusKb(a.Pid(), "VmRSS");
  std::printf("idle for %d s, heartbeat %s\n", idle, heartbeat.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double w1 = CpuMs(w.Pid()), a1 = CpuMs(a.Pid());
  const long wrss1 = itest::ProcStatusKb(w.Pid(), "VmRSS"),
             arss1 = itest::ProcStatusKb(a.Pid(), "VmRSS");
  const bool still = Connected(broker, agent.id(), "watchdog_connected");
  std::printf("%-10s %12s %12s %14s %14s\n", "", "rss start", "rss end", "cpu over idle",
              "cpu per min");
  std::printf("%-10s %9ld kB %9ld kB %11.0f ms %11.2f ms\n", "watchdog", wrss0, wrss1, w1 - w0,
              (w1 - w0) * 60.0 / idle);
  std::printf("%-10s %9ld kB %9ld kB %11.0f ms %11.2f ms\n", "agent", arss0, arss1, a1 - a0,
              (a1 - a0) * 60.0 / idle);
  std::printf("ratio watchdog/agent: rss %.2f, cpu %.2f; session still open: %s\n",
              static_cast<double>(wrss1) / static_cast<double>(arss1),
              a1 - a0 > 0 ? (w1 - w0) / (a1 - a0) : 0.0, still ? "yes" : "NO");
  w.RequestStop();
  (void)w.WaitExit(10s);
  return still ? 0 : 1;
}
