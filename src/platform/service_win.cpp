#include <windows.h>

#include <memory>
#include <vector>

#include "platform/cmdline.h"
#include "platform/service.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

using base::Error;
using base::Result;
using base::Status;
using win::LastError;
using win::Wide;

namespace {

// What an opened or created service handle may do.
constexpr DWORD kServiceAccess = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START |
                                 SERVICE_STOP | SERVICE_CHANGE_CONFIG | DELETE;

// The binary path of a service: the program in double quotes (so a path with spaces cannot be
// read as a shorter program), then the arguments as the program's command line splits them.
std::wstring BinaryPath(const ServiceDefinition& d) {
  std::string path = "\"" + d.program + "\"";
  if (!d.args.empty()) path += " " + WindowsCommandLine(d.args);
  return Wide(path);
}

// Errors of CreateService; a name or display name already taken is kExist.
Error CreateError(const std::string& name) {
  const DWORD code = ::GetLastError();
  Error e = win::Win32Error(code, "create service", name);
  if (code == ERROR_DUPLICATE_SERVICE_NAME) {
    e = Error(base::ErrorKind::kExist, e.Text()).SetSysCode(static_cast<int>(code));
  }
  return e;
}

Status SetDescription(SC_HANDLE h, const std::string& name, const std::string& description) {
  std::wstring text = Wide(description);
  SERVICE_DESCRIPTIONW desc{text.data()};
  if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return LastError("change service description", name);
  }
  return base::Ok();
}

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

class WindowsService : public Service {
 public:
  WindowsService(ScHandle handle, std::string name)
      : handle_(std::move(handle)), name_(std::move(name)) {}

  Result<ServiceStatus> QueryStatus() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                                sizeof st, &needed)) {
      return LastError("query service", name_);
    }
    return ServiceStatus{st.dwCurrentState, st.dwProcessId, st.dwWin32ExitCode};
  }

  Result<ServiceConfig> QueryConfig() override {
    DWORD needed = 0;
    ::QueryServiceConfigW(handle_.get(), nullptr, 0, &needed);
    if (needed == 0) return LastError("query service configuration", name_);
    std::vector<unsigned char> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(handle_.get(), cfg, needed, &needed)) {
      return LastError("query service configuration", name_);
    }
    ServiceConfig out;
    if (cfg->lpBinaryPathName != nullptr) out.binary_path = win::Utf8(cfg->lpBinaryPathName);
    if (cfg->lpDisplayName != nullptr) out.display_name = win::Utf8(cfg->lpDisplayName);
    return out;
  }

  Status Start() override {
    if (!::StartServiceW(handle_.get(), 0, nullptr)) return LastError("start service", name_);
    return base::Ok();
  }

  Status Stop() override {
    SERVICE_STATUS st{};
    if (!::ControlService(handle_.get(), SERVICE_CONTROL_STOP, &st)) {
      return LastError("stop service", name_);
    }
    return base::Ok();
  }

  Status Delete() override {
    if (!::DeleteService(handle_.get())) return LastError("delete service", name_);
    return base::Ok();
  }

  Status ChangeConfig(const ServiceDefinition& d) override {
    if (!::ChangeServiceConfigW(handle_.get(), SERVICE_NO_CHANGE,
                                d.automatic_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                SERVICE_NO_CHANGE, BinaryPath(d).c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, Wide(d.display_name).c_str())) {
      return LastError("change service", name_);
    }
    return SetDescription(handle_.get(), name_, d.description);
  }

 private:
  ScHandle handle_;
  std::string name_;
};

class WindowsServiceManager : public ServiceManager {
 public:
  explicit WindowsServiceManager(ScHandle scm) : scm_(std::move(scm)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    SC_HANDLE h = ::OpenServiceW(scm_.get(), Wide(name).c_str(), kServiceAccess);
    if (h == nullptr) return LastError("open service", name);
    return std::unique_ptr<Service>(new WindowsService(ScHandle(h), name));
  }

  Result<std::unique_ptr<Service>> Create(const std::string& name,
                                          const ServiceDefinition& d) override {
    // Creating needs more of the manager than connecting gives every caller.
    ScHandle scm(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) return LastError("connect to the service control manager");
    ScHandle h(::CreateServiceW(scm.get(), Wide(name).c_str(), Wide(d.display_name).c_str(),
                                kServiceAccess, SERVICE_WIN32_OWN_PROCESS,
                                d.automatic_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                SERVICE_ERROR_IGNORE, BinaryPath(d).c_str(), nullptr, nullptr,
                                nullptr, nullptr /* LocalSystem */, nullptr));
    if (!h) return CreateError(name);
    if (Status st = SetDescription(h.get(), name, d.description); !st.ok()) {
      ::DeleteService(h.get());  // all or nothing
      return st.error();
    }
    return std::unique_ptr<Service>(new WindowsService(std::move(h), name));
  }

 private:
  ScHandle scm_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return LastError("connect to the service control manager");
  return std::unique_ptr<ServiceManager>(new WindowsServiceManager(ScHandle(scm)));
}

}  // namespace zelkaro::platform
