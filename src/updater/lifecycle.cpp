#include "updater/lifecycle.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/system.h"

namespace zelkaro::updater {

using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> lifecycle_busy{false};  // the process's lock: tried, never waited for

bool Windows() { return std::string_view(platform::kOsName) == "windows"; }
char Separator() { return Windows() ? '\\' : '/'; }

std::string CleanPath(std::string_view path) {
  if (Windows()) return base::winpath::Clean(path);
  std::string clean = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

bool IsAbsolute(std::string_view path) {
  if (Windows()) return base::winpath::IsAbs(path);
  return !path.empty() && path.front() == '/';
}

Status Unsupported(LifecycleTransaction*, const std::string&, std::chrono::milliseconds) {
  return Error("cron lifecycle unsupported on this platform");
}

// The directory and every parent up to the volume root exist, are directories and no links.
Status safeLifecycleDirectory(const std::string& path) {
  std::string current = CleanPath(path);
  for (;;) {
    ZK_ASSIGN_OR_RETURN(auto info, platform::fs::Lstat(current));
    if (!info.is_dir || info.is_symlink) return Error("unsafe lifecycle directory");
    std::string parent = platform::fs::Dir(current);
    if (parent == current || parent.empty() || parent == ".") return base::Ok();
    current = parent;
  }
}

std::string UnderRoot(const std::string& root, std::initializer_list<const char*> elems) {
  std::string path = root;
  for (const char* e : elems) path = platform::fs::Join(path, e);
  return path;
}

Status roleStop(LifecycleTransaction* t, const std::string& role, std::chrono::milliseconds d) {
  auto& op = lifecycleRoles().stop;
  return op ? op(t, role, d) : Unsupported(t, role, d);
}
Status roleStart(LifecycleTransaction* t, const std::string& role, std::chrono::milliseconds d) {
  auto& op = lifecycleRoles().start;
  return op ? op(t, role, d) : Unsupported(t, role, d);
}

}  // namespace

LifecycleRoles& lifecycleRoles() {
  static LifecycleRoles roles{Unsupported, Unsupported};
  return roles;
}

const std::string& lifecycleOwner() {
  static const std::string owner = base::HexEncode(base::RandomBytes(32));
  return owner;
}

bool lifecyclePidBinding(const std::string& pid_file, std::string* root) {
  std::string clean = CleanPath(pid_file);
  if (!IsAbsolute(clean)) return false;
  const char s = Separator();
  const std::string suffix = std::string(1, s) + "run" + s + "agent" + s + "pid";
  if (!base::EndsWith(clean, suffix)) return false;
  std::string r = clean.substr(0, clean.size() - suffix.size());
  if (r.empty() || (Windows() && r.back() == ':')) r.push_back(s);
  *root = r;
  return true;
}

Result<Transaction> BeginLifecycleTransaction(
    const std::function<std::string(const std::string&)>& getenv) {
  if (getenv(kLaunchModeVariable) != kCronLaunchMode) return Transaction();
  std::string root;
  if (!lifecyclePidBinding(getenv(kAgentPidFileVariable), &root)) {
    return Error("invalid lifecycle PID binding");
  }
  return acquireLifecycleLease(root);
}

Result<Transaction> BeginLifecycleTransaction() {
  return BeginLifecycleTransaction([](const std::string& n) { return platform::GetEnv(n); });
}

Result<Transaction> acquireLifecycleLease(const std::string& root) {
  bool expected = false;
  if (!lifecycle_busy.compare_exchange_strong(expected, true)) {
    return Error("lifecycle transaction busy");
  }
  auto fail = [](Error e) -> Result<Transaction> {
    lifecycle_busy = false;
    return e;
  };
  if (auto st = safeLifecycleDirectory(UnderRoot(root, {"run"})); !st.ok()) {
    return fail(st.error());
  }
  std::string lock = UnderRoot(root, {"run", "updater-transaction.lock"});
  if (auto st = platform::fs::Mkdir(lock, platform::fs::kPrivate); !st.ok()) {
    return fail(Error::Wrap("lifecycle transaction lock unavailable", st.error()));
  }
  auto identity = platform::fs::LstatIdentity(lock);
  if (!identity.ok()) {
    (void)platform::fs::Remove(lock);
    return fail(identity.error());
  }
  // The object owns the process's lock from here; its destructor releases everything.
  Transaction t(new LifecycleTransaction(root, lock, *identity));
  if (auto st = t->checkFence(); !st.ok()) return st.error();  // t's Close removes the lock
  return t;
}

LifecycleTransaction::~LifecycleTransaction() { Close(); }

void LifecycleTransaction::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  auto now = platform::fs::LstatIdentity(lock_);
  if (now.ok() && *now == identity_) (void)platform::fs::Remove(lock_);
  lifecycle_busy = false;
}

Status LifecycleTransaction::valid(const std::string& root) const {
  if (closed_ || root != root_) return Error("lifecycle transaction capability required");
  auto now = platform::fs::LstatIdentity(lock_);
  if (!now.ok() || !(*now == identity_)) return Error("lifecycle transaction lock changed");
  return base::Ok();
}

Status LifecycleTransaction::checkFence() const {
  std::string fence = UnderRoot(root_, {"state", "disabled"});
  auto info = platform::fs::Lstat(fence);
  if (!info.ok()) {
    if (info.error().Is(base::ErrorKind::kNotExist)) return base::Ok();
    return info.error();
  }
  if (info->is_regular && !info->is_symlink) {
    bool truncated = false;
    auto content = platform::fs::ReadFilePrefix(fence, lifecycleOwner().size() + 2, &truncated);
    if (content.ok() && !truncated && *content == lifecycleOwner() + "\n") return base::Ok();
  }
  return Error("foreign lifecycle fence");
}

Status LifecycleTransaction::AgentServiceAction(const std::string& action) {
  ZK_RETURN_IF_ERROR(valid(root_));
  if (action == "start") return roleStart(this, "agent", 30s);
  if (action == "stop") return roleStop(this, "agent", 30s);
  if (action == "restart") {
    ZK_RETURN_IF_ERROR(roleStop(this, "agent", 30s));
    return roleStart(this, "agent", 30s);
  }
  return Error("unsupported cron Agent action");
}

Status transactionStopAgent(ServiceControl& services, LifecycleTransaction* t,
                            std::chrono::milliseconds timeout) {
  if (t == nullptr) return services.stopAgentService(timeout);
  return roleStop(t, "agent", timeout);
}

Status transactionStartAgent(ServiceControl& services, LifecycleTransaction* t) {
  if (t == nullptr) return services.startAgentService();
  return roleStart(t, "agent", 30s);
}

Status transactionStopWatchdog(ServiceControl& services, LifecycleTransaction* t,
                               std::chrono::milliseconds timeout) {
  if (t == nullptr) return services.stopRecoveryService(timeout);
  return roleStop(t, "watchdog", timeout);
}

Status transactionStartWatchdog(ServiceControl& services, LifecycleTransaction* t) {
  if (t == nullptr) return services.startRecoveryService();
  return roleStart(t, "watchdog", 30s);
}

Status transactionStartEndpoint(ServiceControl& services, LifecycleTransaction* t,
                                std::chrono::milliseconds timeout) {
  if (t == nullptr) return services.startEndpointServices(timeout);
  ZK_RETURN_IF_ERROR(roleStart(t, "watchdog", timeout));
  if (auto st = roleStart(t, "agent", timeout); !st.ok()) {
    (void)roleStop(t, "watchdog", timeout);
    return st;
  }
  return base::Ok();
}

Status transactionMigrateWatchdog(ServiceControl& services, LifecycleTransaction* t,
                                  const std::string& install_dir) {
  if (t == nullptr) return services.migrateWatchdogService(install_dir);
  ZK_RETURN_IF_ERROR(t->valid(platform::fs::Dir(install_dir)));
  ZK_RETURN_IF_ERROR(configureReciprocalRecovery(install_dir));
  ZK_RETURN_IF_ERROR(roleStart(t, "watchdog", 30s));
  if (!services.serviceRunning(kWatchdogServiceName)) {
    return Error("independent Watchdog cron process is not active after migration");
  }
  return base::Ok();
}

}  // namespace zelkaro::updater
