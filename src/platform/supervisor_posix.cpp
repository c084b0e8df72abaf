#include "platform/supervisor_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// The program: its own process group, the run's cgroup, the memory limit, the pipes, the user,
// the working directory, and no other descriptor of the agent.
[[noreturn]] void programMain(const ChildPlan& p, pid_t supervisor) {
  resetSignals();
  if (setpgid(0, 0) != 0) failChild(p.exec_fd, errno);
  if (p.cgroup_procs_fd >= 0) (void)!::write(p.cgroup_procs_fd, "0", 1);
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
  pid_t program = _Fork();
  if (program < 0) failChild(p.exec_fd, errno);
  if (program == 0) programMain(p, self);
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

}  // namespace zelkaro::platform::detail
