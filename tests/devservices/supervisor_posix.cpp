#include "supervisor_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/devservices.h"
#include "platform/fd_posix.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "protocol.h"

extern char** environ;

namespace zelkaro::devservices {

namespace fs = platform::fs;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using platform::detail::Fd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxConnections = 32;
constexpr auto kConnectionIdle = std::chrono::seconds(10);
constexpr size_t kMaxRegistryFile = 16 * 1024 * 1024;
constexpr size_t kMaxDatagram = 4096;

Error sysError(const char* op, const std::string& path = {}) {
  // Flat: an errno kind (kNotExist...) must not read as "no such service" on the wire.
  return Error(ErrorKind::kGeneric, Error::FromErrno(errno, op, path).Text());
}

bool fillAddress(sockaddr_un* addr, const std::string& path) {
  *addr = {};
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

Result<Fd> bindSocket(const std::string& path, int type) {
  sockaddr_un addr;
  if (!fillAddress(&addr, path)) {
    return Error("socket path too long (at most 107 bytes): " + base::Quote(path));
  }
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return sysError("socket", path);
  (void)::unlink(path.c_str());
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return sysError("bind", path);
  return fd;
}

bool someoneListens(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(&addr, path)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

const char* stateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "start-pending";
    case platform::kServiceStopPending:
      return "stop-pending";
    case platform::kServiceRunning:
      return "running";
    default:
      return "unknown";
  }
}

class Supervisor {
 public:
  explicit Supervisor(const Options& options) : options_(options) {}

  Status Init();
  Status Serve();

 private:
  // One run of a service's program: its main process, which leads the process group.
  struct Run {
    std::string name;  // the service it was started for (which may have been deleted since)
    Fd notify;
    std::string notify_path;
    bool ready = false;     // READY=1 arrived
    bool stopping = false;  // STOPPING=1 arrived, or the stop was requested
    bool stop_sent = false;
    std::optional<Clock::time_point> kill_at;
  };
  struct Service {
    Definition definition;
    pid_t run = 0;  // the current run's main process, 0 when stopped
    uint32_t exit_code = 0;
  };
  struct Connection {
    Fd fd;
    std::string in;
    Clock::time_point deadline;
    bool done = false;
  };

  void log(const std::string& line);
  static uint32_t runState(const Run& r) {
    if (r.stopping) return platform::kServiceStopPending;
    return r.ready ? platform::kServiceRunning : platform::kServiceStartPending;
  }
  uint32_t state(const Service& s) const {
    return s.run == 0 ? platform::kServiceStopped : runState(runs_.at(s.run));
  }
  Json statusJson(const Service& s) const;
  Registry registry() const;
  Status save(const Registry& next);

  std::string answer(std::string_view line);
  Status start(const std::string& name, Service& s);
  void requestStop(pid_t pid, Run& r);
  void readNotify(pid_t pid);
  void readSignals();
  void reap();
  void fireKillTimers();
  void accept();
  void serveConnection(Connection& c);
  void reply(Connection& c, const std::string& text);
  int pollTimeout() const;

  Options options_;
  std::string control_path_, registry_path_, log_path_;
  std::map<std::string, Service> services_;
  std::map<pid_t, Run> runs_;
  std::vector<Connection> connections_;
  Fd listener_, signals_;
  bool shutting_down_ = false;
  uint64_t run_counter_ = 0;
};

void Supervisor::log(const std::string& line) {
  std::string text = base::Time::Now().FormatLog() + " " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  (void)fs::AppendFile(log_path_, text, fs::kPrivate);
}

Json Supervisor::statusJson(const Service& s) const {
  Json j = Json::object();
  j["state"] = state(s);
  j["process_id"] = static_cast<uint32_t>(s.run);
  j["win32_exit_code"] = s.exit_code;
  return j;
}

Registry Supervisor::registry() const {
  Registry r;
  for (const auto& [name, s] : services_) r[name] = s.definition;
  return r;
}

Status Supervisor::save(const Registry& next) {
  auto st = fs::ReplaceFile(registry_path_, RegistryText(next), fs::kPrivate);
  if (!st.ok()) return Error("save the registry: " + st.error().Text());
  return base::Ok();
}

Status Supervisor::Init() {
  std::error_code ec;
  std::string dir = std::filesystem::absolute(options_.dir, ec).lexically_normal().string();
  if (ec) return Error("state directory " + base::Quote(options_.dir) + ": " + ec.message());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  options_.dir = dir;
  control_path_ = ControlSocket(dir);
  registry_path_ = fs::Join(dir, "services.json");
  log_path_ = fs::Join(dir, "devservices.log");
  ZK_RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kPrivate));

  if (fs::Exists(registry_path_)) {
    bool truncated = false;
    ZK_ASSIGN_OR_RETURN(std::string text,
                        fs::ReadFilePrefix(registry_path_, kMaxRegistryFile, &truncated));
    if (truncated) return Error(registry_path_ + ": file too large");
    auto r = ParseRegistry(text);
    if (!r.ok()) return Error::Wrap(registry_path_, r.error());
    for (auto& [name, d] : *r) services_[name].definition = std::move(d);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return sysError("sigprocmask");
  signals_ = Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) return sysError("signalfd");
  ::signal(SIGPIPE, SIG_IGN);

  if (someoneListens(control_path_)) {
    return Error("another supervisor listens on " + base::Quote(control_path_));
  }
  ZK_ASSIGN_OR_RETURN(listener_, bindSocket(control_path_, SOCK_STREAM));
  if (::listen(listener_.get(), 64) != 0) return sysError("listen", control_path_);
  log("zelkaro-devservices: listening on " + control_path_ + " (" +
      std::to_string(services_.size()) + " services)");

  for (auto& [name, s] : services_) {
    if (!s.definition.automatic_start) continue;
    if (auto st = start(name, s); !st.ok()) log(name + ": " + st.error().Text());
  }
  return base::Ok();
}

Status Supervisor::start(const std::string& name, Service& s) {
  if (s.run != 0) return Error("service already running");
  const Definition& d = s.definition;
  std::string notify_path =
      fs::Join(options_.dir, "notify-" + std::to_string(++run_counter_) + ".sock");
  ZK_ASSIGN_OR_RETURN(Fd notify, bindSocket(notify_path, SOCK_DGRAM));
  struct Unlink {
    std::string path;
    ~Unlink() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } unlink_notify{notify_path};

  const std::string out_path = fs::Join(options_.dir, name + ".out");
  Fd in(platform::detail::aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!in.valid()) return sysError("open", "/dev/null");
  Fd out(platform::detail::aboveStandard(
      ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
  if (!out.valid()) return sysError("open", out_path);
  auto exec_pipe = platform::detail::makePipe();
  if (!exec_pipe.ok()) return Error(exec_pipe.error().Text());
  auto& [exec_read, exec_write] = *exec_pipe;

  // Everything the child needs is built before fork: it only makes system calls.
  std::vector<std::string> argv_text = {d.program};
  argv_text.insert(argv_text.end(), d.args.begin(), d.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("INVOCATION_ID=") || v.starts_with("NOTIFY_SOCKET=") ||
        v.starts_with("ZELKARO_DEV_SERVICES=")) {
      continue;
    }
    env_text.emplace_back(v);
  }
  env_text.push_back("INVOCATION_ID=" + base::HexEncode(base::RandomBytes(16)));
  env_text.push_back("NOTIFY_SOCKET=" + notify_path);
  env_text.push_back("ZELKARO_DEV_SERVICES=" + control_path_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    if (::dup2(in.get(), 0) >= 0 && ::dup2(out.get(), 1) >= 0 && ::dup2(out.get(), 2) >= 0) {
      ::execve(argv[0], argv.data(), envp.data());
    }
    int err = errno;
    (void)!::write(exec_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a stop right after the start reaches the group
  exec_write.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = child_errno;
    return sysError("exec", d.program);
  }

  unlink_notify.path.clear();
  Run& r = runs_[pid];
  r.name = name;
  r.notify = std::move(notify);
  r.notify_path = notify_path;
  s.run = pid;
  s.exit_code = 0;
  log(name + " start-pending (pid " + std::to_string(pid) + ", " + base::Quote(d.program) + ")");
  return base::Ok();
}

void Supervisor::requestStop(pid_t pid, Run& r) {
  if (r.stop_sent) return;
  bool was_stopping = r.stopping;
  r.stop_sent = true;
  r.stopping = true;
  ::killpg(pid, SIGTERM);
  r.kill_at = Clock::now() + options_.kill_after;
  if (!was_stopping) log(r.name + " stop-pending (stop requested)");
}

void Supervisor::readNotify(pid_t pid) {
  auto it = runs_.find(pid);
  if (it == runs_.end()) return;
  Run& r = it->second;
  char buf[kMaxDatagram];
  for (;;) {
    ssize_t n = ::recv(r.notify.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (const std::string& line :
         base::Split(std::string_view(buf, static_cast<size_t>(n)), '\n')) {
      uint32_t before = runState(r);
      if (line == "READY=1") r.ready = true;
      if (line == "STOPPING=1") r.stopping = true;
      if (uint32_t after = runState(r); after != before) {
        log(r.name + " " + stateName(after) + " (" + line + ")");
      }
    }
  }
}

void Supervisor::readSignals() {
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) continue;  // reaped below in any case
    if (shutting_down_) continue;
    shutting_down_ = true;
    log("zelkaro-devservices: stopping (signal " + std::to_string(info.ssi_signo) + ")");
    listener_.Reset();
    (void)::unlink(control_path_.c_str());
    for (auto& [pid, r] : runs_) requestStop(pid, r);
  }
}

void Supervisor::reap() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    pid_t pid = info.si_pid;
    auto it = runs_.find(pid);
    // What the main process left behind in its group goes with it. The group's number cannot
    // name another group yet: the main process is not reaped.
    if (it != runs_.end()) ::killpg(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (it == runs_.end()) continue;
    uint32_t code = 0;
    std::string how;
    if (WIFSIGNALED(status)) {
      code = static_cast<uint32_t>(WTERMSIG(status));
      how = "killed by signal " + std::to_string(code);
    } else {
      code = static_cast<uint32_t>(WEXITSTATUS(status));
      how = "exit code " + std::to_string(code);
    }
    Run r = std::move(it->second);
    runs_.erase(it);
    (void)::unlink(r.notify_path.c_str());
    if (auto s = services_.find(r.name); s != services_.end() && s->second.run == pid) {
      s->second.run = 0;
      s->second.exit_code = code;
    }
    log(r.name + " stopped (" + how + ")");
  }
}

void Supervisor::fireKillTimers() {
  auto now = Clock::now();
  for (auto& [pid, r] : runs_) {
    if (!r.kill_at || *r.kill_at > now) continue;
    r.kill_at.reset();
    log(r.name + " did not stop in time: SIGKILL to its process group");
    ::killpg(pid, SIGKILL);
  }
}

std::string Supervisor::answer(std::string_view line) {
  auto req = ParseRequest(line);
  if (!req.ok()) return ErrorAnswer(req.error());
  auto failed = [](const Status& st) { return ErrorAnswer(Error(st.error().Text())); };

  if (req->op == Op::kList) {
    Json list = Json::array();
    for (const auto& [name, s] : services_) {
      Json item = Json::object();
      item["name"] = name;
      const Json status = statusJson(s), definition = DefinitionJson(s.definition);
      for (const auto& [k, v] : status.items()) item[k] = v;
      for (const auto& [k, v] : definition.items()) item[k] = v;
      list.push_back(std::move(item));
    }
    Json members = Json::object();
    members["services"] = std::move(list);
    return OkAnswer(members);
  }

  const std::string& name = req->name;
  auto it = services_.find(name);
  if (req->op == Op::kCreate) {
    if (it != services_.end()) {
      return ErrorAnswer(Error(ErrorKind::kExist, "service " + name + " already exists"));
    }
    Registry next = registry();
    next[name] = req->definition;
    if (auto st = save(next); !st.ok()) return failed(st);
    services_[name].definition = req->definition;
    log(name + " created");
    return OkAnswer(DefinitionJson(req->definition));
  }
  if (it == services_.end()) {
    return ErrorAnswer(Error(ErrorKind::kNotExist, "service " + name + " does not exist"));
  }
  Service& s = it->second;
  switch (req->op) {
    case Op::kOpen:
    case Op::kQuery:
      return OkAnswer(statusJson(s));
    case Op::kConfig:
      return OkAnswer(DefinitionJson(s.definition));
    case Op::kStart:
      if (auto st = start(name, s); !st.ok()) return failed(st);
      return OkAnswer(statusJson(s));
    case Op::kStop:
      if (s.run == 0) return ErrorAnswer(Error("service not running"));
      requestStop(s.run, runs_.at(s.run));
      return OkAnswer(statusJson(s));
    case Op::kChange: {
      Registry next = registry();
      next[name] = req->definition;
      if (auto st = save(next); !st.ok()) return failed(st);
      s.definition = req->definition;
      log(name + " changed");
      return OkAnswer(DefinitionJson(s.definition));
    }
    case Op::kDelete: {
      Registry next = registry();
      next.erase(name);
      if (auto st = save(next); !st.ok()) return failed(st);
      // A run still going is stopped; it ends on its own, without a registration.
      if (s.run != 0) requestStop(s.run, runs_.at(s.run));
      services_.erase(it);
      log(name + " deleted");
      return OkAnswer();
    }
    case Op::kCreate:
    case Op::kList:
      break;
  }
  return ErrorAnswer(Error("unhandled request"));
}

void Supervisor::accept() {
  while (connections_.size() < kMaxConnections) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    connections_.push_back(Connection{Fd(fd), {}, Clock::now() + kConnectionIdle});
  }
}

void Supervisor::reply(Connection& c, const std::string& text) {
  c.done = true;
  // The answer is written blocking, bounded by a send time-out (a client that reads nothing).
  int flags = ::fcntl(c.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(c.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{5, 0};
  (void)::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Supervisor::serveConnection(Connection& c) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      return;
    }
    if (n == 0) {  // the client left without a whole line
      c.done = true;
      return;
    }
    size_t scanned = c.in.size();
    c.in.append(buf, static_cast<size_t>(n));
    if (size_t nl = c.in.find('\n', scanned); nl != std::string::npos) {
      if (nl <= platform::kDevServicesMaxRequest) {
        reply(c, answer(std::string_view(c.in).substr(0, nl)));
        return;
      }
    }
    if (c.in.size() > platform::kDevServicesMaxRequest) {
      reply(c, ErrorAnswer(Error("invalid request: line longer than " +
                                 std::to_string(platform::kDevServicesMaxRequest) + " bytes")));
      return;
    }
  }
}

int Supervisor::pollTimeout() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [pid, r] : runs_) {
    if (r.kill_at) consider(*r.kill_at);
  }
  for (const auto& c : connections_) consider(c.deadline);
  if (!next) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
}

Status Supervisor::Serve() {
  while (!(shutting_down_ && runs_.empty())) {
    std::vector<pollfd> fds;
    fds.push_back({signals_.get(), POLLIN, 0});
    const bool listening = listener_.valid() && connections_.size() < kMaxConnections;
    if (listening) fds.push_back({listener_.get(), POLLIN, 0});
    const size_t first_connection = fds.size();
    for (const auto& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    const size_t first_run = fds.size();
    std::vector<pid_t> pids;
    for (const auto& [pid, r] : runs_) {
      fds.push_back({r.notify.get(), POLLIN, 0});
      pids.push_back(pid);
    }
    if (::poll(fds.data(), fds.size(), pollTimeout()) < 0 && errno != EINTR) {
      return sysError("poll");
    }
    // Readiness messages first: a READY=1 sent just before the end still counts.
    for (size_t i = 0; i < pids.size(); ++i) {
      if (fds[first_run + i].revents != 0) readNotify(pids[i]);
    }
    if (fds[0].revents != 0) readSignals();
    reap();
    fireKillTimers();
    const auto now = Clock::now();
    for (size_t i = 0; i < connections_.size() && first_connection + i < first_run; ++i) {
      Connection& c = connections_[i];
      if (fds[first_connection + i].revents != 0) serveConnection(c);
      if (now >= c.deadline) c.done = true;
    }
    std::erase_if(connections_, [](const Connection& c) { return c.done; });
    if (listening && listener_.valid() && fds[1].revents != 0) accept();
  }
  log("zelkaro-devservices: stopped");
  return base::Ok();
}

}  // namespace

std::string ControlSocket(const std::string& dir) { return fs::Join(dir, "control.sock"); }

Status RunSupervisor(const Options& options) {
  Supervisor supervisor(options);
  ZK_RETURN_IF_ERROR(supervisor.Init());
  return supervisor.Serve();
}

}  // namespace zelkaro::devservices
