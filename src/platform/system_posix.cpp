#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "platform/system.h"

namespace zelkaro::platform {

using base::Error;
using base::Result;

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Error::FromErrno(errno, "readlink", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return Error::FromErrno(errno, "gethostname");
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

OsVersion KernelVersion() {
  OsVersion v;
  struct utsname u {};
  if (uname(&u) == 0) {
    std::sscanf(u.release, "%u.%u.%u", &v.major, &v.minor, &v.build);
  }
  return v;
}

std::string OperatingSystemVersion() {
  OsVersion v = KernelVersion();
  return "Linux " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.build);
}

Result<int64_t> UptimeSeconds() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return Error::FromErrno(errno, "sysinfo");
  return static_cast<int64_t>(info.uptime);
}

bool IsElevated() { return geteuid() == 0; }

int ProcessId() { return static_cast<int>(getpid()); }

void UseBinaryStream(std::FILE* /*stream*/) {}

bool RunningUnderWine() { return false; }

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

std::string StateDirectory() {
  std::string base = GetEnv("ProgramData");
  if (base.empty()) return "/var/lib/brackwell/zelkaro";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Brackwell/Zelkaro";
}

Result<bool> StartedByServiceManager() {
  return !GetEnv("INVOCATION_ID").empty() || !GetEnv("NOTIFY_SOCKET").empty();
}

std::vector<std::string> ServiceManagerEnvironment() {
  return {"INVOCATION_ID", "NOTIFY_SOCKET", "ZELKARO_SERVICE"};
}

void NotifyServiceManager(const std::string& state) {
  std::string path = GetEnv("NOTIFY_SOCKET");
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               len);
  close(fd);
}

}  // namespace zelkaro::platform
