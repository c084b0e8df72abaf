// The development service manager: each operation is one request to zelkaro-devservices over its
// control socket (see devservices.h).
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "platform/devservices.h"
#include "platform/fd_posix.h"

namespace zelkaro::platform {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::json::Json;

namespace {

// How long one request may take: the supervisor answers at once (a start forks and returns).
constexpr int kCallTimeoutSeconds = 30;

// An error of the connection itself. It keeps no cause: an errno kind such as kNotExist (no
// socket file) must not read as "no such service".
Error unreachable(const std::string& socket, const std::string& what) {
  return Error(ErrorKind::kGeneric, "service supervisor " + base::Quote(socket) + ": " + what);
}

Result<Json> call(const std::string& socket, const Json& request) {
  ZK_ASSIGN_OR_RETURN(std::string line, DevServicesCall(socket, base::json::Dump(request)));
  auto parsed = base::json::Parse(line);
  if (!parsed.ok() || !parsed->is_object()) return unreachable(socket, "malformed answer");
  const Json& answer = *parsed;
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) return unreachable(socket, "malformed answer");
  if (ok->get<bool>()) return answer;
  auto text_of = [&answer](const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string kind = text_of("kind"), text = text_of("error");
  if (text.empty()) text = "service supervisor: request failed";
  if (kind == "not_exist") return Error(ErrorKind::kNotExist, text);
  if (kind == "exist") return Error(ErrorKind::kExist, text);
  return Error(ErrorKind::kGeneric, text);
}

Json request(const char* op, const std::string& name) {
  Json r = Json::object();
  r["op"] = op;
  r["name"] = name;
  return r;
}

Json request(const char* op, const std::string& name, const ServiceDefinition& d) {
  Json r = request(op, name);
  r["program"] = d.program;
  r["args"] = d.args;
  r["display_name"] = d.display_name;
  r["description"] = d.description;
  r["automatic_start"] = d.automatic_start;
  return r;
}

Result<uint32_t> u32(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_unsigned() ||
      it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return Error(std::string("service supervisor: malformed answer field ") + key);
  }
  return static_cast<uint32_t>(it->get<uint64_t>());
}

class DevService : public Service {
 public:
  DevService(std::string socket, std::string name)
      : socket_(std::move(socket)), name_(std::move(name)) {}

  Result<ServiceStatus> QueryStatus() override {
    ZK_ASSIGN_OR_RETURN(Json a, call(socket_, request("query", name_)));
    ServiceStatus st;
    ZK_ASSIGN_OR_RETURN(st.state, u32(a, "state"));
    ZK_ASSIGN_OR_RETURN(st.process_id, u32(a, "process_id"));
    ZK_ASSIGN_OR_RETURN(st.win32_exit_code, u32(a, "win32_exit_code"));
    return st;
  }

  Result<ServiceConfig> QueryConfig() override {
    ZK_ASSIGN_OR_RETURN(Json a, call(socket_, request("config", name_)));
    auto program = a.find("program"), args = a.find("args"), display = a.find("display_name");
    Error malformed("service supervisor: malformed configuration answer");
    if (program == a.end() || !program->is_string() || args == a.end() || !args->is_array() ||
        display == a.end() || !display->is_string()) {
      return malformed;
    }
    ServiceConfig cfg;
    cfg.binary_path = program->get<std::string>();
    for (const Json& arg : *args) {
      if (!arg.is_string()) return malformed;
      cfg.binary_path += " " + arg.get<std::string>();
    }
    cfg.display_name = display->get<std::string>();
    return cfg;
  }

  Status Start() override { return simple("start"); }
  Status Stop() override { return simple("stop"); }
  Status Delete() override { return simple("delete"); }

  Status ChangeConfig(const ServiceDefinition& definition) override {
    auto r = call(socket_, request("change", name_, definition));
    if (!r.ok()) return r.error();
    return base::Ok();
  }

 private:
  Status simple(const char* op) {
    auto r = call(socket_, request(op, name_));
    if (!r.ok()) return r.error();
    return base::Ok();
  }

  std::string socket_;
  std::string name_;
};

class DevServiceManager : public ServiceManager {
 public:
  explicit DevServiceManager(std::string socket) : socket_(std::move(socket)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    ZK_RETURN_IF_ERROR(call(socket_, request("open", name)));
    return std::unique_ptr<Service>(new DevService(socket_, name));
  }

  Result<std::unique_ptr<Service>> Create(const std::string& name,
                                          const ServiceDefinition& definition) override {
    ZK_RETURN_IF_ERROR(call(socket_, request("create", name, definition)));
    return std::unique_ptr<Service>(new DevService(socket_, name));
  }

 private:
  std::string socket_;
};

}  // namespace

std::unique_ptr<ServiceManager> ConnectDevServices(const std::string& socket) {
  return std::make_unique<DevServiceManager>(socket);
}

Result<std::string> DevServicesCall(const std::string& socket, const std::string& request) {
  if (request.find('\n') != std::string::npos) {
    return Error(ErrorKind::kInvalidInput, "service supervisor request: several lines");
  }
  sockaddr_un addr{};
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) {
    return unreachable(socket, "socket path empty or too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());

  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unreachable(socket, std::string("socket: ") + std::strerror(errno));
  timeval tv{kCallTimeoutSeconds, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unreachable(socket, std::string("connect: ") + std::strerror(errno));

  std::string out = request + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unreachable(socket, std::string("send: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreachable(socket, std::string("receive: ") + std::strerror(errno));
    if (n == 0) return unreachable(socket, "connection closed without an answer");
    answer.append(buf, static_cast<size_t>(n));
    if (size_t nl = answer.find('\n'); nl != std::string::npos) {
      answer.resize(nl);
      return answer;
    }
    if (answer.size() > kDevServicesMaxAnswer) return unreachable(socket, "answer too long");
  }
}

}  // namespace zelkaro::platform
