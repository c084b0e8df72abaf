#include <windows.h>

#include <memory>
#include <vector>

#include "platform/service.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

using base::Result;
using base::Status;
using win::LastError;
using win::Wide;

namespace {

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

 private:
  ScHandle handle_;
  std::string name_;
};

class WindowsServiceManager : public ServiceManager {
 public:
  explicit WindowsServiceManager(ScHandle scm) : scm_(std::move(scm)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    SC_HANDLE h = ::OpenServiceW(
        scm_.get(), Wide(name).c_str(),
        SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_STOP | DELETE);
    if (h == nullptr) return LastError("open service", name);
    return std::unique_ptr<Service>(new WindowsService(ScHandle(h), name));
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
