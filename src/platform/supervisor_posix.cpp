#include "platform/supervisor_posix.h"

#include <linux/sched.h>  // clone_args, CLONE_INTO_CGROUP
#include <sys/prctl.h>

#include <cstdint>

#include "platform/supervisorsys_posix.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#if defined(__x86_64__)
// The return from a signal handler installed by sys::setHandler.
extern "C" void zk_supervisor_signal_return();
__asm__(
    ".text\n"
    ".p2align 4\n"
    "zk_supervisor_signal_return:\n"
    "  mov $15, %eax\n"  // rt_sigreturn
    "  syscall\n");
#endif

namespace zelkaro::platform::detail {

namespace sys {

long setHandler(int sig, void (*handler)(int)) {
  constexpr unsigned long kRestart = 0x10000000, kRestorer = 0x04000000;
  struct {
    unsigned long handler, flags, restorer, mask;
  } act{reinterpret_cast<unsigned long>(handler), kRestart, 0, 0};
#if defined(__x86_64__)
  act.flags |= kRestorer;
  act.restorer = reinterpret_cast<unsigned long>(&zk_supervisor_signal_return);
#endif
  return call(SYS_rt_sigaction, sig, arg(&act), 0, sizeof act.mask);
}

}  // namespace sys

void resetSignals() {
  for (int s = 1; s <= sys::kSignals; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sys::setDefault(s);
  }
  sys::unblockAll();
}

namespace {

[[noreturn]] void failChild(int fd, long err) {
  int code = static_cast<int>(-err);
  sys::write(fd, &code, sizeof code);
  sys::exit(127);
}

// The program: its own process group, the run's cgroup (unless it was started in it), the memory
// limit, the pipes, the user, the working directory, and no other descriptor of the agent.
// Signals as the supervisor had them before it changed its own two (below).
[[noreturn]] void programMain(const ChildPlan& p, pid_t supervisor, bool in_cgroup) {
  sys::setDefault(SIGUSR1);
  sys::setDefault(SIGPIPE);
  if (long r = sys::setpgid(0, 0); r < 0) failChild(p.exec_fd, r);
  if (!in_cgroup && p.cgroup_procs_fd >= 0) sys::write(p.cgroup_procs_fd, "0", 1);
  if (p.limit_procs_fd >= 0) sys::write(p.limit_procs_fd, "0", 1);
  sys::setrlimit(RLIMIT_DATA, p.data_limit);
  const int streams[] = {p.stdin_fd, p.stdout_fd, p.stderr_fd};
  for (int fd = 0; fd < 3; ++fd) {
    if (long r = sys::dup2(streams[fd], fd); r < 0) failChild(p.exec_fd, r);
  }
  if (p.switch_user) {
    if (long r = sys::setgroups(p.group_count, p.groups); r < 0) failChild(p.exec_fd, r);
    if (long r = sys::setresgid(p.gid); r < 0) failChild(p.exec_fd, r);
    if (long r = sys::setresuid(p.uid); r < 0) failChild(p.exec_fd, r);
  }
  if (p.cwd != nullptr) {
    if (long r = sys::chdir(p.cwd); r < 0) failChild(p.exec_fd, r);
  }
  sys::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (sys::getppid() != supervisor) sys::exit(127);
  if (sys::closeRange(3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) sys::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  failChild(p.exec_fd, sys::execve(p.path, p.argv, p.envp));
}

// State of the supervisor for its signal handler (the supervisor is single-threaded).
volatile sig_atomic_t g_program_group = 0;
volatile sig_atomic_t g_cgroup_kill_fd = -1;

// SIGUSR1 (sent by the agent when the run's context ends, and delivered as the parent-death
// signal when the agent's thread dies) kills the whole tree.
void supervisorKill(int) {
  pid_t group = g_program_group;
  if (group > 0) sys::kill(-group, SIGKILL);
  if (g_cgroup_kill_fd >= 0) sys::write(g_cgroup_kill_fd, "1", 1);
}

// Forks the program's process: straight into the run's cgroup v2 (clone3 with CLONE_INTO_CGROUP,
// which spares the kernel moving a running process between cgroups), else a plain fork after
// which the program joins the cgroup itself. Returns the process id (0 in the child, a negative
// errno on failure) and whether it started in the cgroup.
struct Forked {
  long pid;
  bool in_cgroup;
};
Forked forkProgram(const ChildPlan& p) {
  if (p.cgroup_dir_fd >= 0) {
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(p.cgroup_dir_fd);
    long pid = sys::clone3(&args, sizeof args);
    if (pid >= 0) return {pid, true};
  }
  return {sys::fork(), false};
}

}  // namespace

// The supervisor: a small process between the agent and the program. It is the subreaper of
// the program's tree, so every process of the run is reaped even where init does not reap
// orphans, and it kills the tree when the program ends, when the agent asks, or when the agent
// dies (the closest analogue of a job object's kill-on-close).
[[noreturn]] void supervisorMain(const ChildPlan& p) {
  sys::setIgnored(SIGPIPE);
  sys::setpgid(0, 0);  // away from the agent's terminal signals
  sys::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_cgroup_kill_fd = p.cgroup_kill_fd;
  sys::setHandler(SIGUSR1, supervisorKill);
  sys::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (sys::getppid() != p.agent) sys::exit(127);

  const auto self = static_cast<pid_t>(sys::getpid());
  auto [forked, in_cgroup] = forkProgram(p);
  if (forked < 0) failChild(p.exec_fd, forked);
  const auto program = static_cast<pid_t>(forked);
  if (program == 0) programMain(p, self, in_cgroup);
  g_program_group = program;
  sys::setpgid(program, program);  // also from here, so the group exists before any kill
  Report started{kReportProgram, program, 0};
  sys::write(p.report_fd, &started, sizeof started);

  // Keep only the report pipe (as 0) and cgroup.kill (as 1).
  sys::dup2(p.report_fd, 0);
  if (p.cgroup_kill_fd >= 0) {
    sys::dup2(p.cgroup_kill_fd, 1);
    g_cgroup_kill_fd = 1;
  } else {
    sys::close(1);
  }
  if (sys::closeRange(2U, ~0U, 0U) != 0) {
    for (int fd = 2; fd < p.max_fd; ++fd) sys::close(fd);
  }

  bool reported = false;
  for (;;) {
    siginfo_t si{};
    if (long r = sys::waitid(P_ALL, 0, &si, WEXITED | WNOWAIT); r != 0) {
      if (r == -EINTR) continue;
      break;  // no child left
    }
    if (si.si_pid == program && !reported) {
      // Killed while the program is still unreaped, so its group id cannot have been reused.
      sys::kill(-program, SIGKILL);
      siginfo_t status{};
      while (sys::waitid(P_PID, static_cast<id_t>(program), &status, WEXITED) == -EINTR) {
      }
      g_program_group = 0;
      Report done{kReportExit, status.si_code, status.si_status};
      sys::write(0, &done, sizeof done);
      reported = true;
      continue;
    }
    siginfo_t orphan{};
    sys::waitid(P_PID, static_cast<id_t>(si.si_pid), &orphan, WEXITED);
  }
  sys::exit(0);
}

// ----- supervisor mode -----

namespace {

// Parses up to max comma-separated decimal numbers (a leading '-' allowed) into out: their count,
// or -1 when the text is malformed or holds more.
int parseNumbers(const char* s, int64_t* out, int max) {
  if (*s == '\0') return 0;
  for (int n = 0; n < max;) {
    bool negative = *s == '-';
    if (negative) ++s;
    if (*s < '0' || *s > '9') return -1;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
    out[n++] = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (*s == '\0') return n;
    if (*s++ != ',') return -1;
  }
  return -1;
}

bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

[[noreturn]] void supervisorModeMain(int argc, char** argv, char** envp) {
  if (argc < 2 || !same(argv[1], kSupervisorModeFlag)) sys::exit(2);
  if (argc == 3 && same(argv[2], kSupervisorProbe)) {
    sys::write(1, kSupervisorProbeReply, sizeof kSupervisorProbeReply - 1);
    sys::exit(0);
  }
  int64_t n[kPlanNumbers];
  if (argc < 7 || parseNumbers(argv[2], n, kPlanNumbers) != kPlanNumbers) sys::exit(127);
  int max_groups = 1;
  for (const char* c = argv[3]; *c != '\0'; ++c) max_groups += *c == ',';
  auto* numbers = static_cast<int64_t*>(sys::mapAnonymous(sizeof(int64_t) * max_groups));
  auto* groups = static_cast<gid_t*>(sys::mapAnonymous(sizeof(gid_t) * max_groups));
  int group_count = numbers != nullptr ? parseNumbers(argv[3], numbers, max_groups) : -1;
  if (groups == nullptr || group_count < 0) sys::exit(127);
  for (int i = 0; i < group_count; ++i) groups[i] = static_cast<gid_t>(numbers[i]);
  sys::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("zk-supervisor"));

  ChildPlan p;
  p.stdin_fd = static_cast<int>(n[kPlanStdin]);
  p.stdout_fd = static_cast<int>(n[kPlanStdout]);
  p.stderr_fd = static_cast<int>(n[kPlanStderr]);
  p.exec_fd = static_cast<int>(n[kPlanExec]);
  p.report_fd = static_cast<int>(n[kPlanReport]);
  p.cgroup_dir_fd = static_cast<int>(n[kPlanCgroupDir]);
  p.cgroup_procs_fd = static_cast<int>(n[kPlanCgroupProcs]);
  p.cgroup_kill_fd = static_cast<int>(n[kPlanCgroupKill]);
  p.limit_procs_fd = static_cast<int>(n[kPlanLimitProcs]);
  p.agent = static_cast<pid_t>(n[kPlanAgent]);
  p.max_fd = static_cast<int>(n[kPlanMaxFd]);
  // rlim_t values travel as their two's complement bit pattern (RLIM_INFINITY is -1).
  p.data_limit.rlim_cur = static_cast<rlim_t>(n[kPlanDataCur]);
  p.data_limit.rlim_max = static_cast<rlim_t>(n[kPlanDataMax]);
  p.switch_user = n[kPlanSwitchUser] != 0;
  p.uid = static_cast<uid_t>(n[kPlanUid]);
  p.gid = static_cast<gid_t>(n[kPlanGid]);
  p.groups = groups;
  p.group_count = static_cast<size_t>(group_count);
  p.cwd = argv[4][0] != '\0' ? argv[4] : nullptr;
  p.path = argv[5];
  p.argv = argv + 6;
  p.envp = envp;
  supervisorMain(p);
}

}  // namespace zelkaro::platform::detail
