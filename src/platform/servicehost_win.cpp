#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/servicehost.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

namespace {

// What the service's callbacks share; there is one hosted service per process.
struct Hosted {
  std::wstring name;
  std::function<void(const base::Context&)> work;
  std::chrono::milliseconds grace{0};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  base::Context stop;
  base::CancelFunc request_stop;
  HANDLE work_done = nullptr;  // manual-reset event set when work returns
  std::mutex mu;               // orders status reports
};

Hosted& Service() {
  static Hosted* hosted = new Hosted();  // lives until the process ends
  return *hosted;
}

void Report(DWORD state, DWORD accepted = 0) {
  Hosted& h = Service();
  std::lock_guard<std::mutex> lock(h.mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWaitHint = state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? 3000 : 0;
  ::SetServiceStatus(h.status_handle, &st);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  Hosted& h = Service();
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING);
      h.request_stop();
      // The process ends once work has returned, at the latest after the grace.
      std::thread([&h] {
        ::WaitForSingleObject(h.work_done, static_cast<DWORD>(h.grace.count()));
        Report(SERVICE_STOPPED);
        ::ExitProcess(0);
      }).detach();
      return NO_ERROR;
    }
    default:
      return NO_ERROR;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Hosted& h = Service();
  h.status_handle = ::RegisterServiceCtrlHandlerExW(h.name.c_str(), OnControl, nullptr);
  if (h.status_handle == nullptr) return;
  Report(SERVICE_START_PENDING);
  std::thread([&h] {
    h.work(h.stop);
    ::SetEvent(h.work_done);
  }).detach();
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // Returning here is fine: the control handler keeps the service alive until a stop.
}

}  // namespace

base::Status HostService(const std::string& name,
                         std::function<void(const base::Context& stop)> work,
                         std::chrono::milliseconds stop_grace) {
  Hosted& h = Service();
  h.name = win::Wide(name);
  h.work = std::move(work);
  h.grace = stop_grace;
  auto [stop, request] = base::Context::WithCancel(base::Context::Background());
  h.stop = stop;
  h.request_stop = request;
  h.work_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{h.name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return win::LastError("StartServiceCtrlDispatcher");
  // The dispatcher returns once the service has stopped; the process ends from the handler.
  ::Sleep(INFINITE);
  return base::Ok();
}

}  // namespace zelkaro::platform
