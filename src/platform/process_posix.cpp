#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "platform/fd_posix.h"
#include "platform/jobcgroup_posix.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/supervisor_posix.h"
#include "platform/systemd_posix.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace zelkaro::platform {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using detail::ChildPlan;
using detail::Fd;
using detail::JobCgroup;
using detail::Report;

namespace {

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

std::vector<std::string> childEnvironment(const UserToken* user,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    env.emplace_back(kv);
  }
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
  std::vector<std::string> env_s = childEnvironment(spec.user, spec.unset_environment);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  auto in = detail::makePipe();
  if (!in.ok()) return fail_start(in.error());
  auto outp = detail::makePipe();
  if (!outp.ok()) return fail_start(outp.error());
  auto errp = detail::makePipe();
  if (!errp.ok()) return fail_start(errp.error());
  auto execp = detail::makePipe();
  if (!execp.ok()) return fail_start(execp.error());
  auto reportp = detail::makePipe();
  if (!reportp.ok()) return fail_start(reportp.error());

  // The run's cgroup, and where the unified hierarchy cannot hold the process limit, a second
  // one in the pids hierarchy that does.
  std::unique_ptr<JobCgroup> cgroup, limit;
  if (spec.containment == Containment::kAuto) {
    const detail::CgroupLayout& layout = detail::Layout();
    if (!layout.v2_parent.empty()) cgroup = JobCgroup::Create(layout.v2_parent);
    if (!layout.v1_pids_parent.empty()) limit = JobCgroup::Create(layout.v1_pids_parent);
  }

  ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in->first.get();
  plan.stdout_fd = outp->second.get();
  plan.stderr_fd = errp->second.get();
  plan.exec_fd = execp->second.get();
  plan.report_fd = reportp->second.get();
  plan.cgroup_dir_fd = cgroup ? cgroup->dir_fd() : -1;
  plan.cgroup_procs_fd = cgroup ? cgroup->procs_fd() : -1;
  plan.cgroup_kill_fd = cgroup ? cgroup->kill_fd() : -1;
  plan.limit_procs_fd = limit ? limit->procs_fd() : -1;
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
  pid_t supervisor = detail::startSupervisor(plan);
  if (supervisor < 0) return fail_start(Error::FromErrno(errno, "fork/exec", spec.program));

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
  // The supervisor reports the program's id before it lets go of the start pipe, so without the
  // report it ended before it forked the program.
  Report first{};
  do {
    got = ::read(reportp->first.get(), &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != sizeof first || first.kind != detail::kReportProgram) {
    siginfo_t si{};
    reap(supervisor, 0, &si);
    return fail_start(
        Error("fork/exec " + spec.program + ": the run's supervisor ended before starting it"));
  }
  out.started = true;
  pid_t program = first.a;
  if (spec.on_started) spec.on_started(program);

  Fd in_w = std::move(in->second);
  Fd out_r = std::move(outp->first);
  Fd err_r = std::move(errp->first);
  Fd report_r = std::move(reportp->first);
  detail::setNonBlocking(in_w.get());
  detail::setNonBlocking(out_r.get());
  detail::setNonBlocking(err_r.get());
  detail::setNonBlocking(report_r.get());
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

  bool program_done = false;
  bool supervisor_reaped = false;
  bool ctx_seen = false;
  Clock::time_point drain_until{};

  auto kill_cgroup = [&] {
    if (cgroup) {
      cgroup->Kill();
    } else if (limit) {
      limit->Kill();
    }
  };
  auto kill_tree = [&] {
    if (!supervisor_reaped) {
      ::kill(supervisor, SIGUSR1);
    } else if (program > 0 && !program_done) {
      ::kill(-program, SIGKILL);
    }
    kill_cgroup();
  };
  auto on_program_end = [&] {
    program_done = true;
    kill_cgroup();  // also processes that left the process group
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
      if (r.kind == detail::kReportExit && !program_done) {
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
  limit.reset();
  return out;
}

// ----- detached programs -----

namespace {

// What the starting processes tell the caller, one write each: the program's process id (from
// the intermediate child), or the errno of a step that failed (either child).
struct DetachReport {
  int32_t kind;
  int32_t value;
};
constexpr int32_t kDetachPid = 1;
constexpr int32_t kDetachErrno = 2;

// Everything the children need, prepared before fork: after fork only async-signal-safe calls.
struct DetachPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int null_fd = -1;
  int stdin_fd = -1;  // standard input when set, else the null device
  int report_fd = -1;
  int max_fd = 0;
};

[[noreturn]] void detachFail(int report_fd, int err) {
  DetachReport r{kDetachErrno, err};
  (void)!::write(report_fd, &r, sizeof r);
  _exit(127);
}

// The program: a session of its own, the null device as its standard streams, nothing else of
// the caller's descriptors, signals as a new process has them.
[[noreturn]] void detachedMain(const DetachPlan& p) {
  detail::resetSignals();
  if (setsid() < 0) detachFail(p.report_fd, errno);
  if (dup2(p.stdin_fd >= 0 ? p.stdin_fd : p.null_fd, 0) < 0 || dup2(p.null_fd, 1) < 0 ||
      dup2(p.null_fd, 2) < 0) {
    detachFail(p.report_fd, errno);
  }
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(p.path, p.argv, environ);
  detachFail(p.report_fd, errno);
}

// systemd-run when this machine's systemd can put the program in a transient scope: systemd runs
// and this process is the system's manager's to ask (root).
std::string systemdRun() {
  if (!systemd::Running() || geteuid() != 0) return "";
  for (const char* path : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

namespace {

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string_view* input) {
  ZK_ASSIGN_OR_RETURN(std::string path, lookPath(program));
  std::vector<std::string> argv_s;
  std::string exec_path = path;
  if (std::string run = systemdRun(); !run.empty()) {
    // systemd-run reports a program it cannot start only after the caller has moved on.
    if (access(path.c_str(), X_OK) != 0) return Error::FromErrno(errno, "fork/exec", program);
    // In scope mode it executes the program itself, in its own process.
    argv_s = {run, "--scope", "--collect", "--quiet", "--", path};
    exec_path = run;
  } else {
    argv_s = {program};
  }
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_s);

  Fd null_fd(detail::aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd.valid()) return Error::FromErrno(errno, "open", "/dev/null");
  ZK_ASSIGN_OR_RETURN(auto report, detail::makePipe());
  std::pair<Fd, Fd> in;
  if (input != nullptr) {
    ZK_ASSIGN_OR_RETURN(in, detail::makePipe());
  }

  DetachPlan plan;
  plan.path = exec_path.c_str();
  plan.argv = argv.data();
  plan.null_fd = null_fd.get();
  plan.stdin_fd = in.first.get();
  plan.report_fd = report.second.get();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));

  // Two forks: the intermediate child starts the program and ends at once, so the program is
  // nobody's child here and leaves no zombie behind while this process lives.
  pid_t intermediate = fork();
  if (intermediate < 0) return Error::FromErrno(errno, "fork/exec", program);
  if (intermediate == 0) {
    pid_t pid = _Fork();
    if (pid < 0) detachFail(plan.report_fd, errno);
    if (pid == 0) detachedMain(plan);
    DetachReport r{kDetachPid, static_cast<int32_t>(pid)};
    (void)!::write(plan.report_fd, &r, sizeof r);
    _exit(0);
  }
  report.second.Reset();
  null_fd.Reset();
  in.first.Reset();

  // End of file once the intermediate child has ended and the program was executed (the pipe is
  // closed on exec) or has failed.
  int pid = 0;
  int child_errno = 0;
  for (;;) {
    DetachReport r{};
    ssize_t n = ::read(report.first.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kDetachPid) pid = r.value;
    if (r.kind == kDetachErrno && child_errno == 0) child_errno = r.value;
  }
  siginfo_t si{};
  reap(intermediate, 0, &si);
  if (child_errno != 0) return Error::FromErrno(child_errno, "fork/exec", program);
  if (pid <= 0) return Error("fork/exec " + program + ": the starting process ended unexpectedly");
  if (input != nullptr) {
    // The program may end without reading: a write to its closed pipe fails with EPIPE.
    base::Status st;
    {
      SigpipeBlock no_sigpipe;
      std::string_view rest = *input;
      while (!rest.empty() && st.ok()) {
        ssize_t n = ::write(in.second.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          st = Error::FromErrno(errno, "write", "standard input of " + program);
        } else {
          rest.remove_prefix(static_cast<size_t>(n));
        }
      }
    }
    if (::close(in.second.release()) != 0 && st.ok()) {
      st = Error::FromErrno(errno, "close", "standard input of " + program);
    }
    if (!st.ok()) {
      ::kill(pid, SIGKILL);
      return st.error();
    }
  }
  return pid;
}

}  // namespace

Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  return startDetached(program, args, nullptr);
}

Result<int> StartDetachedWithInput(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view input) {
  return startDetached(program, args, &input);
}

Result<std::string> ProcessExecutable(int pid) {
  const std::string subject = std::to_string(pid);
  if (pid <= 0) {
    return Error(base::ErrorKind::kInvalidInput, "process " + subject + ": invalid identifier");
  }
  const std::string link = "/proc/" + subject + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    const int err = errno;
    if (err == ENOENT || err == ESRCH) {
      return Error(base::ErrorKind::kNotExist, "process " + subject + ": no such process")
          .SetSysCode(err);
    }
    return Error::FromErrno(err, "readlink", link);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Status KillProcess(int pid) {
  const std::string subject = std::to_string(pid);
  if (pid <= 0) {
    return Error(base::ErrorKind::kInvalidInput,
                 "kill process " + subject + ": invalid identifier");
  }
  if (::kill(pid, SIGKILL) == 0) return {};
  const int err = errno;
  Error e = Error::FromErrno(err, "kill process", subject);
  if (err == ESRCH) e = Error(base::ErrorKind::kNotExist, e.Text()).SetSysCode(err);
  return e;
}

// ----- waiting for any process -----

Result<ProcessWaiter> ProcessWaiter::Open(int pid) {
  const std::string subject = std::to_string(pid);
  if (pid <= 0) {
    return Error(base::ErrorKind::kInvalidInput,
                 "open process " + subject + ": invalid identifier");
  }
  long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);  // close-on-exec by itself
  if (fd < 0) {
    const int err = errno;
    Error e = Error::FromErrno(err, "open process", subject);
    if (err == ESRCH) e = Error(base::ErrorKind::kNotExist, e.Text()).SetSysCode(err);
    return e;
  }
  return ProcessWaiter(static_cast<intptr_t>(fd));
}

ProcessWaiter::ProcessWaiter(ProcessWaiter&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

ProcessWaiter& ProcessWaiter::operator=(ProcessWaiter&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessWaiter::~ProcessWaiter() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<bool> ProcessWaiter::Wait(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return Error(base::ErrorKind::kClosed, "wait for process: not open");
  const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;  // readable once the process has ended
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "wait for process");
    if (n == 0 && ms == 0) return false;
  }
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace zelkaro::platform
