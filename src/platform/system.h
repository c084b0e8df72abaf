// Facts about the running system and process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelkaro::platform {

#ifdef _WIN32
inline constexpr const char* kOsName = "windows";
#else
inline constexpr const char* kOsName = "linux";
#endif
inline constexpr const char* kArchitecture = "amd64";

// Absolute path of the running executable.
base::Result<std::string> ExecutablePath();
base::Result<std::string> HostName();

struct OsVersion {
  unsigned major = 0, minor = 0, build = 0;
};
// Kernel version numbers (Windows: major, minor, build; Linux: the release's three numbers).
OsVersion KernelVersion();
// "Windows %d.%d build %d" on Windows; "Linux %d.%d.%d" on Linux.
std::string OperatingSystemVersion();

// Whole seconds since the system started.
base::Result<int64_t> UptimeSeconds();
// Whether the process runs with administrative rights (Linux: effective uid 0).
bool IsElevated();

int ProcessId();
// Whether this Windows program runs under Wine (always false elsewhere).
bool RunningUnderWine();
// Writes to stream go out byte for byte (Windows: no line-end translation of text mode).
void UseBinaryStream(std::FILE* stream);
std::string GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);

// The base of the state directories: Windows "<ProgramData or C:\ProgramData>\Brackwell\Zelkaro";
// Linux "<$ProgramData>/Brackwell/Zelkaro" when ProgramData is set, else
// /var/lib/brackwell/zelkaro.
std::string StateDirectory();

// Whether a service manager started this process (Windows: the session test; Linux: systemd's
// INVOCATION_ID or NOTIFY_SOCKET is set).
base::Result<bool> StartedByServiceManager();
// The environment variables by which a program learns that the service manager started it.
std::vector<std::string> ServiceManagerEnvironment();

// Sends a state line ("READY=1", "STOPPING=1") to systemd when NOTIFY_SOCKET is set; no-op
// otherwise.
void NotifyServiceManager(const std::string& state);

}  // namespace zelkaro::platform
