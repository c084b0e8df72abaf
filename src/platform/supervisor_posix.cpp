#include "platform/supervisor_posix.h"

#include <fcntl.h>
#include <linux/sched.h>  // clone_args, CLONE_INTO_CGROUP
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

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
//
// The command line of this program's image in supervisor mode:
//
//   zelkaro-job-supervisor --zelkaro-job-supervisor NUMBERS GROUPS CWD PATH ARGV...
//
// NUMBERS is the comma-separated list of kNumbers below (decimal, descriptors -1 when absent),
// GROUPS the comma-separated supplementary groups of the user, CWD the working directory (empty:
// the agent's), PATH the program and ARGV its arguments from its own argv[0] on; the environment
// is the program's. The probe instead writes kSupervisorProbeReply to its standard output and ends.

namespace {

constexpr const char* kModeName = "zelkaro-job-supervisor";
constexpr const char* kModeFlag = "--zelkaro-job-supervisor";
constexpr const char* kProbe = "probe";
constexpr const char* kDefaultImage = "/proc/self/exe";

enum Number {
  kStdin,
  kStdout,
  kStderr,
  kExec,
  kReport,
  kCgroupDir,
  kCgroupProcs,
  kCgroupKill,
  kLimitProcs,
  kAgent,
  kMaxFd,
  kDataCur,
  kDataMax,
  kSwitchUser,
  kUid,
  kGid,
  kNumbers
};

std::string joinNumbers(const std::vector<int64_t>& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(values[i]);
  }
  return s;
}

// Parses comma-separated decimal numbers (a leading '-' allowed); false when malformed.
bool parseNumbers(const char* s, std::vector<int64_t>* out) {
  out->clear();
  if (*s == '\0') return true;
  for (;;) {
    bool negative = *s == '-';
    if (negative) ++s;
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
    out->push_back(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    if (*s == '\0') return true;
    if (*s++ != ',') return false;
  }
}

// rlim_t values travel as their two's complement bit pattern (RLIM_INFINITY is all ones).
int64_t fromLimit(rlim_t v) { return static_cast<int64_t>(v); }
rlim_t toLimit(int64_t v) { return static_cast<rlim_t>(v); }

// Supervisor mode: the plan from the command line, then the supervisor. Never returns. This is a
// new single-threaded process, so it may allocate before the supervisor starts.
[[noreturn]] void supervisorModeMain(int argc, char** argv, char** envp) {
  if (argc == 3 && std::strcmp(argv[2], kProbe) == 0) {
    (void)!::write(1, kSupervisorProbeReply, sizeof kSupervisorProbeReply - 1);
    _exit(0);
  }
  std::vector<int64_t> n, group_numbers;
  if (argc < 7 || !parseNumbers(argv[2], &n) || n.size() != kNumbers ||
      !parseNumbers(argv[3], &group_numbers)) {
    _exit(127);
  }
  std::vector<gid_t> groups(group_numbers.begin(), group_numbers.end());
  prctl(PR_SET_NAME, "zk-supervisor");

  ChildPlan p;
  p.stdin_fd = static_cast<int>(n[kStdin]);
  p.stdout_fd = static_cast<int>(n[kStdout]);
  p.stderr_fd = static_cast<int>(n[kStderr]);
  p.exec_fd = static_cast<int>(n[kExec]);
  p.report_fd = static_cast<int>(n[kReport]);
  p.cgroup_dir_fd = static_cast<int>(n[kCgroupDir]);
  p.cgroup_procs_fd = static_cast<int>(n[kCgroupProcs]);
  p.cgroup_kill_fd = static_cast<int>(n[kCgroupKill]);
  p.limit_procs_fd = static_cast<int>(n[kLimitProcs]);
  p.agent = static_cast<pid_t>(n[kAgent]);
  p.max_fd = static_cast<int>(n[kMaxFd]);
  p.data_limit.rlim_cur = toLimit(n[kDataCur]);
  p.data_limit.rlim_max = toLimit(n[kDataMax]);
  p.switch_user = n[kSwitchUser] != 0;
  p.uid = static_cast<uid_t>(n[kUid]);
  p.gid = static_cast<gid_t>(n[kGid]);
  p.groups = groups.data();
  p.group_count = groups.size();
  p.cwd = argv[4][0] != '\0' ? argv[4] : nullptr;
  p.path = argv[5];
  p.argv = argv + 6;
  p.envp = envp;
  supervisorMain(p);
}

// Runs before main() and before the program's other static initialisers (101 is the first
// priority open to programs); the C library passes the command line to initialisers.
__attribute__((constructor(101))) void enterSupervisorMode(int argc, char** argv, char** envp) {
  if (argc >= 2 && argv != nullptr && std::strcmp(argv[0], kModeName) == 0 &&
      std::strcmp(argv[1], kModeFlag) == 0) {
    supervisorModeMain(argc, argv, envp);
  }
}

// posix_spawn of image with the descriptors in fds kept open under their own numbers (an adddup2
// onto itself clears close-on-exec), every signal at its default and none blocked, in a process
// group of its own. 0 or the errno of the failure.
int spawnImage(const char* image, char* const* argv, char* const* envp, const std::vector<int>& fds,
               pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return err;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = 0;
  for (int fd : fds) {
    if (fd >= 0 && err == 0) err = posix_spawn_file_actions_adddup2(&actions, fd, fd);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (err == 0) err = posix_spawn(pid, image, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// Whether image answers the probe as supervisor mode does.
bool probe(const char* image) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  // The read end above the standard descriptors, so that the child's stdout is the write end.
  int r = fcntl(p[0], F_DUPFD_CLOEXEC, 3);
  ::close(p[0]);
  int w = p[1];
  if (r < 0) {
    ::close(w);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, w, 1);
  char* const argv[] = {const_cast<char*>(kModeName), const_cast<char*>(kModeFlag),
                        const_cast<char*>(kProbe), nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, image, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(w);
  std::string reply;
  if (err == 0) {
    char buf[64];
    for (;;) {
      ssize_t got = ::read(r, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || reply.size() > sizeof kSupervisorProbeReply) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(r);
  return reply == kSupervisorProbeReply;
}

// Which image starts supervisors, and whether it can here (probed on first use).
struct Image {
  std::mutex mu;
  std::string path = kDefaultImage;
  enum { kUnknown, kUsable, kUnusable } state = kUnknown;
};
Image& image() {
  static Image* i = new Image;  // never destroyed: runs may start during the program's exit
  return *i;
}

}  // namespace

pid_t startSupervisor(const ChildPlan& p) {
  std::string path;
  {
    Image& img = image();
    std::lock_guard lock(img.mu);
    if (img.state == Image::kUnknown) {
      img.state = probe(img.path.c_str()) ? Image::kUsable : Image::kUnusable;
    }
    if (img.state == Image::kUsable) path = img.path;
  }
  if (path.empty()) {
    pid_t pid = fork();
    if (pid == 0) supervisorMain(p);
    return pid;
  }

  std::vector<int64_t> n(kNumbers);
  n[kStdin] = p.stdin_fd;
  n[kStdout] = p.stdout_fd;
  n[kStderr] = p.stderr_fd;
  n[kExec] = p.exec_fd;
  n[kReport] = p.report_fd;
  n[kCgroupDir] = p.cgroup_dir_fd;
  n[kCgroupProcs] = p.cgroup_procs_fd;
  n[kCgroupKill] = p.cgroup_kill_fd;
  n[kLimitProcs] = p.limit_procs_fd;
  n[kAgent] = p.agent;
  n[kMaxFd] = p.max_fd;
  n[kDataCur] = fromLimit(p.data_limit.rlim_cur);
  n[kDataMax] = fromLimit(p.data_limit.rlim_max);
  n[kSwitchUser] = p.switch_user ? 1 : 0;
  n[kUid] = p.uid;
  n[kGid] = p.gid;
  std::vector<int64_t> groups(p.groups, p.groups + p.group_count);
  std::string numbers = joinNumbers(n);
  std::string group_list = joinNumbers(groups);
  std::string cwd = p.cwd != nullptr ? p.cwd : "";
  std::vector<char*> argv = {const_cast<char*>(kModeName),
                             const_cast<char*>(kModeFlag),
                             numbers.data(),
                             group_list.data(),
                             cwd.data(),
                             const_cast<char*>(p.path)};
  for (char* const* a = p.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = spawnImage(path.c_str(), argv.data(), p.envp,
                       {p.stdin_fd, p.stdout_fd, p.stderr_fd, p.exec_fd, p.report_fd,
                        p.cgroup_dir_fd, p.cgroup_procs_fd, p.cgroup_kill_fd, p.limit_procs_fd},
                       &pid);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

void setSupervisorImageForTesting(const char* path) {
  Image& img = image();
  std::lock_guard lock(img.mu);
  img.path = path != nullptr ? path : kDefaultImage;
  img.state = Image::kUnknown;
}

}  // namespace zelkaro::platform::detail
