#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/signals.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

namespace {
// Signalled by the console control handler (Ctrl-C, Ctrl-Break, closing the console, logoff,
// shutdown).
HANDLE StopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(StopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

base::Status BlockStopSignals() {
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return win::LastError("SetConsoleCtrlHandler");
  }
  return base::Ok();
}

void WaitForStopSignal() { ::WaitForSingleObject(StopEvent(), INFINITE); }

base::Result<base::Context> StopContext(std::chrono::milliseconds grace,
                                        std::function<void()> on_request) {
  ZK_RETURN_IF_ERROR(BlockStopSignals());
  auto [stop, request] = base::Context::WithCancel(base::Context::Background());
  std::thread([grace, on_request = std::move(on_request), request = request] {
    WaitForStopSignal();
    if (on_request) on_request();
    request();
    std::this_thread::sleep_for(grace);
    ::ExitProcess(0);
  }).detach();
  return stop;
}

base::Status RequestStop(int pid) {
  // A console program of another console cannot be sent Ctrl-C; ask it to end instead.
  win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return win::LastError("OpenProcess", std::to_string(pid));
  if (!::TerminateProcess(process.get(), 0)) {
    return win::LastError("TerminateProcess", std::to_string(pid));
  }
  return base::Ok();
}

}  // namespace zelkaro::platform
