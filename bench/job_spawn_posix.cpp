// The cost of starting a job's process, against the floor of starting the same shell without any
// containment, all measured in one run:
//
//   RunProcess   platform::RunProcess of /bin/sh with the script "true" on standard input (the
//                job's containment: supervisor, process group, cgroups, limits)
//   ... (pgroup) the same with Containment::kProcessGroup (no cgroups)
//   fork+exec    fork, then exec of /bin/sh with the script on standard input
//   posix_spawn  posix_spawn of the same
//
// each from 50 threads: jobs per second, and CPU time (user + system of this process and of its
// reaped children) per job. Then the memory of 100 concurrent `sleep 2` runs: the sum of the
// proportional set size (Pss) of every job's supervisor and program against 100 `sleep 2`
// started with posix_spawn. Every figure is min / median / max over the runs; ratios compare
// medians.
//
// This program carries the agent's code (it references the agent's entry), so a supervisor that
// starts from this program's image pays what it pays in the agent. A ballast of touched heap
// stands for the memory of a running agent, which a fork copies the mappings of.
//
//   build/rel/bench/job_spawn_posix [runs=5] [jobs per run=1000] [ballast MiB=0]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

using namespace zelkaro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 50;
constexpr int kConcurrent = 100;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "job_spawn_posix: %s\n", what.c_str());
  std::exit(1);
}

struct Stats {
  double min, median, max;
};
Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Sample {
  double jobs_per_second;
  double cpu_ms_per_job;
};

// Runs `jobs` starts of one kind from kThreads threads.
Sample Measure(int jobs, const std::function<void()>& start_one) {
  std::atomic<int> next{0};
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < jobs) start_one();
      });
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  return {jobs / seconds, cpu * 1000.0 / jobs};
}

const char* const kShell = "/bin/sh";
const std::string kScript = "true\n";

// A pipe already holding the script, its write end closed: the shell's standard input.
int ScriptInput() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  if (write(p[1], kScript.data(), kScript.size()) != static_cast<ssize_t>(kScript.size())) {
    Die("write");
  }
  close(p[1]);
  return p[0];
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the shell failed");
}

void ForkExec() {
  int in = ScriptInput();
  char* const argv[] = {const_cast<char*>("sh"), nullptr};
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(in, 0);
    execve(kShell, argv, environ);
    _exit(127);
  }
  close(in);
  Reap(pid);
}

pid_t Spawn(int in, const char* path, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) Die("posix_spawn");
  return pid;
}

void PosixSpawn() {
  int in = ScriptInput();
  char* const argv[] = {const_cast<char*>("sh"), nullptr};
  pid_t pid = Spawn(in, kShell, argv);
  close(in);
  Reap(pid);
}

void Run(platform::Containment containment) {
  platform::ProcessSpec spec;
  spec.program = kShell;
  spec.stdin_text = kScript;
  spec.containment = containment;
  auto out = platform::RunProcess(base::Context::Background(), spec);
  if (out.failed_step != platform::ProcessStep::kNone || out.exit_code != 0) {
    Die("RunProcess: " + (out.error ? out.error->Text() : "exit " + std::to_string(out.exit_code)));
  }
}

// Pss of a process in KiB, 0 when it is gone.
double PssKiB(int pid) {
  auto text = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text.ok()) return 0;
  for (const std::string& line : base::Split(*text, '\n')) {
    if (line.starts_with("Pss:")) return std::atof(line.c_str() + 4);
  }
  return 0;
}

int ParentOf(int pid) {
  auto stat = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  std::vector<std::string> fields = base::Split(stat->substr(stat->rfind(')') + 2), ' ');
  return fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
}

struct Memory {
  double supervisors_kib;  // summed over the runs' supervisors
  double programs_kib;     // summed over the programs
};

// kConcurrent `sleep 2` runs through RunProcess, measured once every program runs.
Memory RunProcessMemory() {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> programs;
  Memory m{};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&] {
        platform::ProcessSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"2"};
        spec.on_started = [&](int pid) {
          std::lock_guard lock(mu);
          programs.push_back(pid);
          cv.notify_all();
        };
        auto out = platform::RunProcess(base::Context::Background(), spec);
        if (out.exit_code != 0) Die("sleep under RunProcess failed");
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return programs.size() == kConcurrent; });
    for (int pid : programs) {
      m.programs_kib += PssKiB(pid);
      m.supervisors_kib += PssKiB(ParentOf(pid));
    }
  }
  return m;
}

// The floor: kConcurrent `sleep 2` started with posix_spawn.
double SpawnMemory() {
  std::vector<pid_t> pids;
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("2"), nullptr};
  for (int i = 0; i < kConcurrent; ++i) pids.push_back(Spawn(-1, "/bin/sleep", argv));
  // Measured once each has become sleep.
  for (pid_t pid : pids) {
    for (int i = 0; i < 1000; ++i) {
      auto exe = platform::fs::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      if (exe.ok() && base::TrimSpace(*exe) == "sleep") break;
      usleep(1000);
    }
  }
  double kib = 0;
  for (pid_t pid : pids) kib += PssKiB(pid);
  for (pid_t pid : pids) Reap(pid);
  return kib;
}

// One line of the table; with floors, the median's ratio to each floor's median.
void Row(const char* name, const std::vector<double>& v,
         const std::vector<std::pair<const char*, double>>& floors = {}) {
  Stats s = Summary(v);
  std::printf("  %-22s %9.2f / %9.2f / %9.2f", name, s.min, s.median, s.max);
  for (const auto& [floor_name, median] : floors) {
    std::printf("   x%.2f %s", s.median / median, floor_name);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's code is part of this image (see above).
  volatile auto entry = &agent::runAgent;
  (void)entry;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int jobs = argc > 2 ? std::max(kThreads, std::atoi(argv[2])) : 1000;
  const size_t ballast_mib = argc > 3 ? static_cast<size_t>(std::max(0, std::atoi(argv[3]))) : 0;
  std::vector<char> ballast(ballast_mib << 20);
  for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  std::printf("ballast: %zu MiB\n", ballast_mib);
  std::printf("%s\n", platform::PrepareJobContainment().description.c_str());

  struct Kind {
    const char* name;
    std::function<void()> start;
    std::vector<double> rate, cpu;
  };
  std::vector<Kind> kinds = {
      {"fork+exec", ForkExec, {}, {}},
      {"posix_spawn", PosixSpawn, {}, {}},
      {"RunProcess", [] { Run(platform::Containment::kAuto); }, {}, {}},
      {"RunProcess (pgroup)", [] { Run(platform::Containment::kProcessGroup); }, {}, {}},
  };
  for (auto& k : kinds) Measure(kThreads, k.start);  // warm-up
  for (int r = 0; r < runs; ++r) {
    for (auto& k : kinds) {  // interleaved, so every kind sees the same machine
      Sample s = Measure(jobs, k.start);
      k.rate.push_back(s.jobs_per_second);
      k.cpu.push_back(s.cpu_ms_per_job);
    }
  }
  std::printf("%d runs of %d jobs from %d threads (min / median / max)\n", runs, jobs, kThreads);
  std::printf("jobs/s\n");
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i < 2) {
      Row(kinds[i].name, kinds[i].rate);
    } else {
      Row(kinds[i].name, kinds[i].rate,
          {{"fork+exec", Summary(kinds[0].rate).median},
           {"posix_spawn", Summary(kinds[1].rate).median}});
    }
  }
  std::printf("CPU ms per job\n");
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i < 2) {
      Row(kinds[i].name, kinds[i].cpu);
    } else {
      Row(kinds[i].name, kinds[i].cpu,
          {{"fork+exec", Summary(kinds[0].cpu).median},
           {"posix_spawn", Summary(kinds[1].cpu).median}});
    }
  }

  std::vector<double> sup, prog, total, floor;
  for (int r = 0; r < runs; ++r) {
    Memory m = RunProcessMemory();
    sup.push_back(m.supervisors_kib / kConcurrent);
    prog.push_back(m.programs_kib / kConcurrent);
    total.push_back((m.supervisors_kib + m.programs_kib) / kConcurrent);
    floor.push_back(SpawnMemory() / kConcurrent);
  }
  std::printf("Pss KiB per job, %d concurrent `sleep 2` (sum / %d)\n", kConcurrent, kConcurrent);
  Row("posix_spawn: program", floor);
  Row("RunProcess: supervisor", sup);
  Row("RunProcess: program", prog);
  Row("RunProcess: both", total, {{"posix_spawn", Summary(floor).median}});
  return 0;
}
