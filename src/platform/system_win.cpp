#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/main.h"
#include "platform/system.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

using base::Error;
using base::Result;
using win::Handle;
using win::LastError;
using win::Utf8;
using win::Wide;

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(Utf8(argv[i]));
  return out;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("GetModuleFileName");
    if (n < buf.size()) return Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return LastError("GetComputerNameEx");
  }
  return Utf8(std::wstring_view(buf, n));
}

OsVersion KernelVersion() {
  // RtlGetVersion reports the real version, free of the compatibility shims of GetVersionEx.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OsVersion v;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return v;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return v;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn(&info) == 0) {
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
  }
  return v;
}

std::string OperatingSystemVersion() {
  OsVersion v = KernelVersion();
  return "Windows " + std::to_string(v.major) + "." + std::to_string(v.minor) + " build " +
         std::to_string(v.build);
}

Result<int64_t> UptimeSeconds() { return static_cast<int64_t>(::GetTickCount64() / 1000); }

bool IsElevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void UseBinaryStream(std::FILE* stream) {
  if (stream != nullptr) (void)_setmode(_fileno(stream), _O_BINARY);
}

std::string GetEnv(const std::string& name) {
  std::wstring wname = Wide(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Utf8(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

std::string StateDirectory() {
  std::string base = GetEnv("ProgramData");
  if (base.empty()) base = "C:\\ProgramData";
  while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\Brackwell\\Zelkaro";
}

Result<bool> StartedByServiceManager() {
  // The groups of the process token in order: the Interactive group (S-1-5-4) means a console,
  // the Service group (S-1-5-6) a service, whichever comes first; neither means a service.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return LastError("OpenProcessToken");
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  if (size == 0) return LastError("GetTokenInformation");
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenGroups, buf.data(), size, &size)) {
    return LastError("GetTokenInformation");
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr, service = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &interactive) ||
      !::AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    if (interactive != nullptr) ::FreeSid(interactive);
    return LastError("AllocateAndInitializeSid");
  }
  bool started_by_service_manager = true;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (::EqualSid(groups->Groups[i].Sid, interactive)) {
      started_by_service_manager = false;
      break;
    }
    if (::EqualSid(groups->Groups[i].Sid, service)) break;
  }
  ::FreeSid(interactive);
  ::FreeSid(service);
  return started_by_service_manager;
}

// The service manager is told apart by the process token; the agent also marks its own service
// process in its environment, which a program it starts inherits.
std::vector<std::string> ServiceManagerEnvironment() { return {"ZELKARO_SERVICE"}; }

void NotifyServiceManager(const std::string& /*state*/) {}

}  // namespace zelkaro::platform
