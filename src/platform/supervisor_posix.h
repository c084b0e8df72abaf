// Internal to the POSIX process runner: the supervisor, a small process between the agent and the
// program, and the program's own set-up before exec.
//
// The supervisor is not a copy of the agent: the agent starts its own executable afresh
// (posix_spawn of /proc/self/exe) in supervisor mode, with the plan on the command line, the
// program's environment as its environment and the plan's descriptors inherited. Supervisor mode
// is recognised by a constructor of this library that runs before any other static initialiser of
// the program and never returns, so every program that links the process runner has it without
// its main() knowing, and neither main() nor the program's static destructors ever run there.
// Where this program's image cannot be started so (no /proc, an image run through the dynamic
// loader), found once by a probe, the supervisor is a fork of the agent instead.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zelkaro::platform::detail {

// Everything the supervisor and the program need, prepared before the supervisor starts; in the
// supervisor and the program only async-signal-safe calls are made.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int exec_fd = -1;          // receives errno when the program cannot be started
  int report_fd = -1;        // supervisor -> agent messages
  int cgroup_dir_fd = -1;    // the run's cgroup v2 directory (O_PATH): the program starts in it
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

// Starts the supervisor for p: this program's image in supervisor mode, or a fork of this process
// where that image cannot run. Returns the supervisor's process id, or -1 with errno set.
pid_t startSupervisor(const ChildPlan& p);

// What an image started with the probe's command line writes to its standard output when it has
// supervisor mode.
inline constexpr char kSupervisorProbeReply[] = "zelkaro-job-supervisor ready";

// Tests: the image started in supervisor mode instead of this program's own (nullptr: back to
// /proc/self/exe). Whether it can run there is probed again on the next start.
void setSupervisorImageForTesting(const char* path);

// In a forked child before exec: every signal's disposition back to the default and none
// blocked. Async-signal-safe.
void resetSignals();

// Runs in the supervisor (in supervisor mode, or in the forked child): forks and starts the
// program, reports to report_fd and ends once the program's whole tree is gone. Never returns.
[[noreturn]] void supervisorMain(const ChildPlan& p);

}  // namespace zelkaro::platform::detail
