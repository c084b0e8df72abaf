// Internal to the POSIX process runner: the supervisor, a small process between the agent and the
// program, and the program's own set-up before exec.
//
// The supervisor is not a copy of the agent. Its code is built a second time as a small static
// program of its own (supervisormain_posix.cpp), which the platform library carries inside itself;
// on first use the agent puts that image in a sealed memory file and from then on starts each
// run's supervisor from it with posix_spawn, the plan on the command line, the program's
// environment as its environment and the plan's descriptors inherited. Nothing is installed
// beside the agent for it. Where that image cannot run here (no /proc, memory files not
// executable), found once by a probe, the supervisor is a fork of the agent instead.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zelkaro::platform::detail {

// Everything the supervisor and the program need, prepared before the supervisor starts (in the
// image, read from its command line first). From supervisorMain on only async-signal-safe calls
// are made: the supervisor may be a fork of the multi-threaded agent.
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

// Starts the supervisor for p: the supervisor image, or a fork of this process where that image
// cannot run. Returns the supervisor's process id, or -1 with errno set.
pid_t startSupervisor(const ChildPlan& p);
// Whether supervisors start from the built-in image (decided on first use); false: they are
// forks of this process.
bool supervisorFromImage();

// Tests: the program started as the supervisor instead of the built-in image (nullptr: back to
// it). Whether it can run here is probed again on the next start.
void setSupervisorImageForTesting(const char* path);

// The supervisor image's command line:
//
//   zelkaro-job-supervisor --zelkaro-job-supervisor NUMBERS GROUPS CWD PATH ARGV...
//
// NUMBERS: the kPlan* values below, comma-separated decimals (a descriptor that is not there is
// -1, an rlim_t travels as its two's complement bit pattern); GROUPS: the user's supplementary
// groups, comma-separated; CWD: the working directory (empty: the agent's); PATH: the program;
// ARGV: its arguments from its own argv[0] on. Its environment is the program's. With the single
// argument kSupervisorProbe after the flag it writes kSupervisorProbeReply to standard output
// and ends.
inline constexpr char kSupervisorName[] = "zelkaro-job-supervisor";
inline constexpr char kSupervisorModeFlag[] = "--zelkaro-job-supervisor";
inline constexpr char kSupervisorProbe[] = "probe";
inline constexpr char kSupervisorProbeReply[] = "zelkaro-job-supervisor ready";
enum PlanNumber {
  kPlanStdin,
  kPlanStdout,
  kPlanStderr,
  kPlanExec,
  kPlanReport,
  kPlanCgroupDir,
  kPlanCgroupProcs,
  kPlanCgroupKill,
  kPlanLimitProcs,
  kPlanAgent,
  kPlanMaxFd,
  kPlanDataCur,
  kPlanDataMax,
  kPlanSwitchUser,
  kPlanUid,
  kPlanGid,
  kPlanNumbers
};

// The supervisor image's main: the plan from its command line, then supervisorMain. It makes its
// system calls itself (supervisorsys_posix.h), so the image needs neither the C library nor the
// C++ runtime. Never returns.
[[noreturn]] void supervisorModeMain(int argc, char** argv, char** envp);

// In a forked child before exec: every signal's disposition back to the default and none
// blocked. Async-signal-safe.
void resetSignals();

// Runs in the supervisor (the image, or the forked child), which starts with every signal at its
// default and none blocked: forks and starts the program, reports to report_fd and ends once the
// program's whole tree is gone. Never returns.
[[noreturn]] void supervisorMain(const ChildPlan& p);

}  // namespace zelkaro::platform::detail
