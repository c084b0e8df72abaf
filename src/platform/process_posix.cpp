#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/strings.h"
#include "platform/logon.h"
#include "platform/process.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zelkaro::platform {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard ones so that the child's dup2 calls cannot clobber it.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  Fd r(aboveStandard(p[0]));
  Fd w(aboveStandard(p[1]));
  if (!r.valid() || !w.valid()) return Error::FromErrno(errno, "pipe");
  return std::make_pair(std::move(r), std::move(w));
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readSmallFile(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool writeSmallFile(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && writeAll(fd.get(), data);
}

// ----- the run's cgroup -----

// The agent's own directory in a cgroup v2 hierarchy (unified, or the "unified" mount of a
// hybrid layout), or empty.
std::string ownCgroupDir() {
  std::string self;
  if (!readSmallFile("/proc/self/cgroup", &self)) return {};
  std::string rel;
  for (const std::string& line : base::Split(self, '\n')) {
    if (line.starts_with("0::")) rel = line.substr(3);
  }
  if (rel.empty() || rel.front() != '/' || rel.find("/..") != std::string::npos) return {};
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs st {};
    if (statfs(mount, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC) {
      return rel == "/" ? std::string(mount) : std::string(mount) + rel;
    }
  }
  return {};
}

class JobCgroup {
 public:
  // A new empty cgroup below the agent's own, or nullptr when the hierarchy is not writable.
  static std::unique_ptr<JobCgroup> Create() {
    static std::atomic<uint64_t> counter{0};
    std::string parent = ownCgroupDir();
    if (parent.empty() || access(parent.c_str(), W_OK) != 0 ||
        access((parent + "/cgroup.procs").c_str(), W_OK) != 0) {
      return nullptr;
    }
    std::string path;
    for (int attempt = 0;; ++attempt) {
      path = parent + "/zelkaro-job-" + std::to_string(getpid()) + "-" +
             std::to_string(counter.fetch_add(1));
      if (mkdir(path.c_str(), 0755) == 0) break;
      if (errno != EEXIST || attempt >= 16) return nullptr;
    }
    auto cg = std::unique_ptr<JobCgroup>(new JobCgroup(path));
    cg->procs_ = Fd(aboveStandard(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)));
    if (!cg->procs_.valid()) return nullptr;  // the destructor removes the directory
    // The pids controller is there only when the parent enables it for its children.
    if (access((path + "/pids.max").c_str(), W_OK) == 0) {
      (void)writeSmallFile(path + "/pids.max", std::to_string(kJobMaxProcesses));
    }
    cg->kill_ = Fd(aboveStandard(::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC)));
    return cg;
  }

  ~JobCgroup() {
    procs_.Reset();
    Kill();
    kill_.Reset();
    // Killed processes leave the cgroup as the kernel finishes them; remove it once empty.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (rmdir(path_.c_str()) != 0 && errno == EBUSY && Clock::now() < until) {
      Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The descriptor the program writes "0" to in order to join the cgroup.
  int procs_fd() const { return procs_.get(); }
  // "cgroup.kill" opened for writing (kernel 5.14 and later), or -1.
  int kill_fd() const { return kill_.get(); }

  // Kills every process in the cgroup.
  void Kill() {
    if (kill_.valid() && ::write(kill_.get(), "1", 1) == 1) return;
    // Kernels before 5.14: freeze, signal every member, repeat until none is left.
    (void)writeSmallFile(path_ + "/cgroup.freeze", "1");
    for (int round = 0; round < 16; ++round) {
      std::string procs;
      if (!readSmallFile(path_ + "/cgroup.procs", &procs) || base::TrimSpace(procs).empty()) break;
      for (const std::string& line : base::Split(procs, '\n')) {
        if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
      }
    }
    (void)writeSmallFile(path_ + "/cgroup.freeze", "0");
  }

 private:
  explicit JobCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
  Fd procs_;
  Fd kill_;
};

// ----- starting the process -----

Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Error("exec: no command");
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  for (std::string dir : base::Split(dirs, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error(base::ErrorKind::kNotExist,
               "exec: " + base::Quote(program) + ": executable file not found in $PATH");
}

// Everything the supervisor and the program need, prepared before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int exec_fd = -1;    // receives errno when the program cannot be started
  int report_fd = -1;  // supervisor -> agent messages
  int cgroup_procs_fd = -1;
  int cgroup_kill_fd = -1;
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

// Blocks SIGPIPE in this thread while the run writes standard input, so a program that closes
// its input early gives EPIPE instead of killing the agent.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

std::vector<std::string> childEnvironment(const UserToken* user) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  if (user != nullptr) {
    auto set = [&env](const std::string& key, const std::string& value) {
      std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(key + "="); });
      env.push_back(key + "=" + value);
    };
    set("HOME", user->home);
    set("USER", user->name);
    set("LOGNAME", user->name);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (auto& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Waits for a direct child; false on an error other than EINTR.
bool reap(pid_t pid, int options, siginfo_t* si) {
  for (;;) {
    *si = siginfo_t{};
    if (waitid(P_PID, static_cast<id_t>(pid), si, WEXITED | options) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ProcessOutcome RunProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessOutcome out;
  auto fail_start = [&out](Error e) {
    out.failed_step = ProcessStep::kStart;
    out.error = std::move(e);
    return out;
  };
  if (auto err = ctx.Err()) return fail_start(*err);
  auto path = lookPath(spec.program);
  if (!path.ok()) return fail_start(path.error());

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_s = childEnvironment(spec.user);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  auto in = makePipe();
  if (!in.ok()) return fail_start(in.error());
  auto outp = makePipe();
  if (!outp.ok()) return fail_start(outp.error());
  auto errp = makePipe();
  if (!errp.ok()) return fail_start(errp.error());
  auto execp = makePipe();
  if (!execp.ok()) return fail_start(execp.error());
  auto reportp = makePipe();
  if (!reportp.ok()) return fail_start(reportp.error());

  std::unique_ptr<JobCgroup> cgroup;
  if (spec.containment == Containment::kAuto) cgroup = JobCgroup::Create();

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in->first.get();
  plan.stdout_fd = outp->second.get();
  plan.stderr_fd = errp->second.get();
  plan.exec_fd = execp->second.get();
  plan.report_fd = reportp->second.get();
  plan.cgroup_procs_fd = cgroup ? cgroup->procs_fd() : -1;
  plan.cgroup_kill_fd = cgroup ? cgroup->kill_fd() : -1;
  plan.cwd = spec.working_directory.empty() ? nullptr : spec.working_directory.c_str();
  rlimit data{};
  getrlimit(RLIMIT_DATA, &data);
  if (spec.limit_memory) {
    plan.data_limit.rlim_max = std::min(data.rlim_max, static_cast<rlim_t>(kJobMaxProcessMemory));
    plan.data_limit.rlim_cur = plan.data_limit.rlim_max;
  } else {
    plan.data_limit = data;
  }
  std::vector<gid_t> groups;
  if (spec.user != nullptr) {
    plan.switch_user = true;
    plan.uid = spec.user->uid;
    plan.gid = spec.user->gid;
    groups.assign(spec.user->groups.begin(), spec.user->groups.end());
    plan.groups = groups.data();
    plan.group_count = groups.size();
  }
  plan.agent = getpid();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));

  SigpipeBlock sigpipe_block;
  pid_t supervisor = fork();
  if (supervisor < 0) return fail_start(Error::FromErrno(errno, "fork/exec", spec.program));
  if (supervisor == 0) supervisorMain(plan);

  in->first.Reset();
  outp->second.Reset();
  errp->second.Reset();
  execp->second.Reset();
  reportp->second.Reset();
  // End of file: the program was executed. Four bytes: it could not be started.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(execp->first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno) {
    siginfo_t si{};
    reap(supervisor, 0, &si);
    return fail_start(Error::FromErrno(child_errno, "fork/exec", spec.program));
  }
  out.started = true;

  Fd in_w = std::move(in->second);
  Fd out_r = std::move(outp->first);
  Fd err_r = std::move(errp->first);
  Fd report_r = std::move(reportp->first);
  setNonBlocking(in_w.get());
  setNonBlocking(out_r.get());
  setNonBlocking(err_r.get());
  setNonBlocking(report_r.get());
  if (spec.stdin_text.empty()) in_w.Reset();
  size_t in_off = 0;

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, supervisor, 0)));
  // The context's end wakes the loop through an event descriptor that stays open for as long as
  // the callback can run.
  auto wake = std::make_shared<Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto callback = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });

  pid_t program = 0;
  bool program_done = false;
  bool supervisor_reaped = false;
  bool ctx_seen = false;
  Clock::time_point drain_until{};

  auto kill_tree = [&] {
    if (!supervisor_reaped) {
      ::kill(supervisor, SIGUSR1);
    } else if (program > 0 && !program_done) {
      ::kill(-program, SIGKILL);
    }
    if (cgroup) cgroup->Kill();
  };
  auto on_program_end = [&] {
    program_done = true;
    if (cgroup) cgroup->Kill();  // also processes that left the process group
    in_w.Reset();
    drain_until = Clock::now() + spec.drain_grace;
  };
  std::string report_buf;
  auto read_reports = [&] {
    char buf[sizeof(Report) * 8];
    for (;;) {
      ssize_t n = ::read(report_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) report_r.Reset();
        break;
      }
      report_buf.append(buf, static_cast<size_t>(n));
    }
    while (report_buf.size() >= sizeof(Report)) {
      Report r{};
      std::memcpy(&r, report_buf.data(), sizeof r);
      report_buf.erase(0, sizeof r);
      if (r.kind == kReportProgram) {
        program = r.a;
        if (spec.on_started) spec.on_started(program);
      }
      if (r.kind == kReportExit && !program_done) {
        out.exited = true;
        if (r.a == CLD_EXITED) {
          out.exit_code = r.b;
        } else {
          out.term_signal = r.b;
          out.exit_code = 128 + r.b;
        }
        on_program_end();
      }
    }
  };
  auto check_supervisor = [&] {
    siginfo_t si{};
    if (!reap(supervisor, WNOHANG, &si)) {
      supervisor_reaped = true;  // not ours to wait for any more (SIGCHLD ignored?)
      out.failed_step = ProcessStep::kWait;
      out.error = Error::FromErrno(errno, "wait");
    } else if (si.si_pid == supervisor) {
      supervisor_reaped = true;
    } else {
      return;
    }
    if (report_r.valid()) read_reports();
    if (!program_done) {
      // The supervisor ended before reporting the program's end (it was killed).
      if (!out.error) {
        out.failed_step = ProcessStep::kWait;
        out.error = Error("wait: the run's supervisor process ended before the program");
      }
      kill_tree();
      on_program_end();
    }
  };

  char buf[65536];
  auto drain = [&](Fd& fd, const std::function<void(std::string_view)>& sink) {
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Reset();  // end of stream or a read error
      return;
    }
  };

  for (;;) {
    if (program_done && !out_r.valid() && !err_r.valid()) break;
    pollfd fds[6];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_rep = -1, i_pid = -1, i_wake = -1;
    if (in_w.valid()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (out_r.valid()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (report_r.valid()) fds[i_rep = n++] = {report_r.get(), POLLIN, 0};
    if (!supervisor_reaped && pidfd.valid()) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (!ctx_seen && wake->valid()) fds[i_wake = n++] = {wake->get(), POLLIN, 0};
    int timeout = -1;
    // Without a pidfd (old kernels) or an event descriptor, look at the supervisor and the
    // context on a short tick.
    if (!supervisor_reaped && (!pidfd.valid() || !wake->valid())) timeout = 20;
    if (program_done) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now());
      if (left.count() <= 0) break;
      if (timeout < 0 || left.count() < timeout) timeout = static_cast<int>(left.count());
    }
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      out.failed_step = ProcessStep::kWait;
      out.error = Error::FromErrno(errno, "poll");
      kill_tree();
      break;
    }
    if (!ctx_seen && (i_wake >= 0 ? fds[i_wake].revents != 0 : ctx.Done())) {
      ctx_seen = true;
      if (!program_done) {
        out.killed_by_context = true;
        kill_tree();
      }
    }
    if (i_in >= 0 && fds[i_in].revents != 0 && in_w.valid()) {
      size_t chunk = std::min<size_t>(spec.stdin_text.size() - in_off, 65536);
      ssize_t w = ::write(in_w.get(), spec.stdin_text.data() + in_off, chunk);
      if (w > 0) {
        in_off += static_cast<size_t>(w);
        if (in_off == spec.stdin_text.size()) in_w.Reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.Reset();  // the program closed its input (EPIPE): the rest is dropped
      }
    }
    if (i_out >= 0 && fds[i_out].revents != 0) drain(out_r, spec.on_stdout);
    if (i_err >= 0 && fds[i_err].revents != 0) drain(err_r, spec.on_stderr);
    if (i_rep >= 0 && fds[i_rep].revents != 0 && report_r.valid()) read_reports();
    if (!supervisor_reaped && (i_pid < 0 || fds[i_pid].revents != 0)) check_supervisor();
  }
  ctx.RemoveCallback(callback);
  // A process that left the tree and still holds the pipes gets EPIPE from now on.
  out_r.Reset();
  err_r.Reset();
  in_w.Reset();

  // The supervisor ends once it has reaped the whole tree; a process that escaped both the
  // process group and a cgroup keeps it waiting, so it is killed at the end of the grace.
  if (!supervisor_reaped) {
    if (pidfd.valid()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now());
      pollfd p{pidfd.get(), POLLIN, 0};
      if (left.count() > 0) {
        while (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
        }
      }
    }
    siginfo_t si{};
    if (reap(supervisor, WNOHANG, &si) && si.si_pid != supervisor) {
      ::kill(supervisor, SIGKILL);
      reap(supervisor, 0, &si);
    }
  }
  cgroup.reset();
  return out;
}

}  // namespace zelkaro::platform
