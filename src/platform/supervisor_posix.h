// Internal to the POSIX process runner: the supervisor, a small process forked between the agent
// and the program, and the program's own set-up before exec.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zelkaro::platform::detail {

// Everything the supervisor and the program need, prepared before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int exec_fd = -1;          // receives errno when the program cannot be started
  int report_fd = -1;        // supervisor -> agent messages
  int cgroup_procs_fd = -1;  // the run's cgroup (the program writes "0" to join it)
  int cgroup_kill_fd = -1;   // its cgroup.kill
  int limit_procs_fd = -1;   // a second cgroup that holds the process limit, when apart

  const char* cwd = nullptr;
  rlimit data_limit{};
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t group_count = 0;
  pid_t agent = 0;
  int max_fd = 0;
};

// Messages of the supervisor to the agent; each is one write smaller than PIPE_BUF.
struct Report {
  int32_t kind;
  int32_t a;
  int32_t b;
};
constexpr int32_t kReportProgram = 1;  // a: the program's process id
constexpr int32_t kReportExit = 2;     // a: si_code, b: si_status of the program

// In a forked child before exec: every signal's disposition back to the default and none
// blocked. Async-signal-safe.
void resetSignals();

// Runs in the forked child: becomes the supervisor, forks and starts the program, reports to
// report_fd and ends once the program's whole tree is gone. Never returns.
[[noreturn]] void supervisorMain(const ChildPlan& p);

}  // namespace zelkaro::platform::detail
