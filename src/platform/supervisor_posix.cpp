#include "platform/supervisor_posix.h"

#include <fcntl.h>
#include <linux/sched.h>  // clone_args, CLONE_INTO_CGROUP
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zelkaro::platform::detail {

void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

[[noreturn]] void failChild(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  _exit(127);
}

// The program: its own process group, the run's cgroup (unless it was started in it), the memory
// limit, the pipes, the user, the working directory, and no other descriptor of the agent.
[[noreturn]] void programMain(const ChildPlan& p, pid_t supervisor, bool in_cgroup) {
  resetSignals();
  if (setpgid(0, 0) != 0) failChild(p.exec_fd, errno);
  if (!in_cgroup && p.cgroup_procs_fd >= 0) (void)!::write(p.cgroup_procs_fd, "0", 1);
  if (p.limit_procs_fd >= 0) (void)!::write(p.limit_procs_fd, "0", 1);
  setrlimit(RLIMIT_DATA, &p.data_limit);
  if (dup2(p.stdin_fd, 0) < 0 || dup2(p.stdout_fd, 1) < 0 || dup2(p.stderr_fd, 2) < 0) {
    failChild(p.exec_fd, errno);
  }
  if (p.switch_user) {
    if (syscall(SYS_setgroups, p.group_count, p.groups) != 0) failChild(p.exec_fd, errno);
    if (syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) failChild(p.exec_fd, errno);
    if (syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) failChild(p.exec_fd, errno);
  }
  if (p.cwd != nullptr && chdir(p.cwd) != 0) failChild(p.exec_fd, errno);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != supervisor) _exit(127);
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(p.path, p.argv, p.envp);
  failChild(p.exec_fd, errno);
}

// State of the supervisor for its signal handler (the supervisor is single-threaded).
volatile sig_atomic_t g_program_group = 0;
volatile sig_atomic_t g_cgroup_kill_fd = -1;

// SIGUSR1 (sent by the agent when the run's context ends, and delivered as the parent-death
// signal when the agent's thread dies) kills the whole tree.
void supervisorKill(int) {
  int saved = errno;
  pid_t group = g_program_group;
  if (group > 0) ::kill(-group, SIGKILL);
  if (g_cgroup_kill_fd >= 0) (void)!::write(g_cgroup_kill_fd, "1", 1);
  errno = saved;
}

// Forks the program's process: straight into the run's cgroup v2 (clone3 with CLONE_INTO_CGROUP,
// which spares the kernel moving a running process between cgroups), else a plain fork after
// which the program joins the cgroup itself. The C library does not know of a clone3 child, so the
// program's set-up calls only plain system call wrappers (nothing that uses the thread's cached
// identity, such as raise or abort). Returns the process id (0 in the child) and whether it
// started in the cgroup.
struct Forked {
  pid_t pid;
  bool in_cgroup;
};
Forked forkProgram(const ChildPlan& p) {
  if (p.cgroup_dir_fd >= 0) {
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(p.cgroup_dir_fd);
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0) return {static_cast<pid_t>(pid), true};
  }
  return {_Fork(), false};
}

}  // namespace

// The supervisor: a small process between the agent and the program. It is the subreaper of
// the program's tree, so every process of the run is reaped even where init does not reap
// orphans, and it kills the tree when the program ends, when the agent asks, or when the agent
// dies (the closest analogue of a job object's kill-on-close).
[[noreturn]] void supervisorMain(const ChildPlan& p) {
  resetSignals();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  setpgid(0, 0);  // away from the agent's terminal signals
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_cgroup_kill_fd = p.cgroup_kill_fd;
  struct sigaction on_kill {};
  on_kill.sa_handler = supervisorKill;
  on_kill.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &on_kill, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (getppid() != p.agent) _exit(127);

  pid_t self = getpid();
  auto [program, in_cgroup] = forkProgram(p);
  if (program < 0) failChild(p.exec_fd, errno);
  if (program == 0) programMain(p, self, in_cgroup);
  g_program_group = program;
  setpgid(program, program);  // also from here, so the group exists before any kill
  Report started{kReportProgram, program, 0};
  (void)!::write(p.report_fd, &started, sizeof started);

  // Keep only the report pipe (as 0) and cgroup.kill (as 1).
  dup2(p.report_fd, 0);
  if (p.cgroup_kill_fd >= 0) {
    dup2(p.cgroup_kill_fd, 1);
    g_cgroup_kill_fd = 1;
  } else {
    ::close(1);
  }
  if (syscall(SYS_close_range, 2U, ~0U, 0U) != 0) {
    for (int fd = 2; fd < p.max_fd; ++fd) ::close(fd);
  }

  bool reported = false;
  for (;;) {
    siginfo_t si{};
    if (waitid(P_ALL, 0, &si, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (si.si_pid == program && !reported) {
      // Killed while the program is still unreaped, so its group id cannot have been reused.
      ::kill(-program, SIGKILL);
      siginfo_t status{};
      while (waitid(P_PID, static_cast<id_t>(program), &status, WEXITED) != 0 && errno == EINTR) {
      }
      g_program_group = 0;
      Report done{kReportExit, status.si_code, status.si_status};
      (void)!::write(0, &done, sizeof done);
      reported = true;
      continue;
    }
    siginfo_t orphan{};
    waitid(P_PID, static_cast<id_t>(si.si_pid), &orphan, WEXITED);
  }
  _exit(0);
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

}  // namespace

[[noreturn]] void supervisorModeMain(int argc, char** argv, char** envp) {
  if (argc < 2 || std::strcmp(argv[1], kSupervisorModeFlag) != 0) _exit(2);
  if (argc == 3 && std::strcmp(argv[2], kSupervisorProbe) == 0) {
    (void)!::write(1, kSupervisorProbeReply, sizeof kSupervisorProbeReply - 1);
    _exit(0);
  }
  int64_t n[kPlanNumbers];
  if (argc < 7 || parseNumbers(argv[2], n, kPlanNumbers) != kPlanNumbers) _exit(127);
  int max_groups = 1;
  for (const char* c = argv[3]; *c != '\0'; ++c) max_groups += *c == ',';
  auto* numbers = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * max_groups));
  auto* groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * max_groups));
  int group_count = numbers != nullptr ? parseNumbers(argv[3], numbers, max_groups) : -1;
  if (groups == nullptr || group_count < 0) _exit(127);
  for (int i = 0; i < group_count; ++i) groups[i] = static_cast<gid_t>(numbers[i]);
  prctl(PR_SET_NAME, "zk-supervisor");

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
