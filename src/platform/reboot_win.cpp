#include <windows.h>

#include "platform/reboot.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

base::Status EnableShutdownPrivilege() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return win::LastError("OpenProcessToken");
  }
  win::Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &tp.Privileges[0].Luid)) {
    return win::LastError("LookupPrivilegeValue");
  }
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr)) {
    return win::LastError("AdjustTokenPrivileges");
  }
  // Success with ERROR_NOT_ALL_ASSIGNED means the privilege is not held.
  if (DWORD err = ::GetLastError(); err != ERROR_SUCCESS) {
    return win::Win32Error(err, "AdjustTokenPrivileges");
  }
  return base::Ok();
}

base::Status RequestRestart(const std::string& message) {
  std::wstring text = win::Wide(message);
  // No delay, applications closed by force, restart afterwards; planned, major reason
  // application (SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION).
  if (!::InitiateSystemShutdownExW(nullptr, text.data(), 0, TRUE, TRUE, 0x80040000)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SUCCESS) return base::Error("");  // refused without a code: the caller says so
    return win::Win32Error(err, "InitiateSystemShutdownEx");
  }
  return base::Ok();
}

base::Status RequestDelayedRestart(const std::string& message, std::chrono::seconds delay) {
  std::wstring text = win::Wide(message);
  if (!::InitiateSystemShutdownExW(nullptr, text.data(), static_cast<DWORD>(delay.count()), TRUE,
                                   TRUE, 0x80040001)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SUCCESS) return base::Error("restart refused");
    return win::Win32Error(err, "InitiateSystemShutdownEx");
  }
  return base::Ok();
}

}  // namespace zelkaro::platform
