// The local execution policy: which script profiles are enabled, which interpreter each one
// uses, and the bounds on script size and time-out. The agent builds it in the program at start;
// the broker cannot change it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zelkaro::policy {

// Settings of one script profile.
struct ScriptProfile {
  bool Enabled = false;
  std::string Executable;
  int64_t MaxScriptBytes = 0;
  int64_t MaxTimeoutSeconds = 0;

  template <class V>
  void Fields(V& v) {
    v("enabled", Enabled);
    v("executable", Executable);
    v("max_script_bytes", MaxScriptBytes);
    v("max_timeout_seconds", MaxTimeoutSeconds);
  }
};

// Settings of the PowerShell profile.
struct PowerShell : ScriptProfile {};
// Settings of the POSIX shell profile.
struct Shell : ScriptProfile {};

struct Profiles {
  struct PowerShell PowerShell;
  struct Shell Shell;

  template <class V>
  void Fields(V& v) {
    v("powershell", PowerShell);
    v("shell", Shell);
  }
};

struct Policy {
  int64_t Revision = 0;
  struct Profiles Profiles;

  template <class V>
  void Fields(V& v) {
    v("revision", Revision);
    v("profiles", Profiles);
  }

  // Checks a PowerShell script and its time-out against the profile and returns the
  // interpreter's path. Refusals, first failing check wins: "powershell profile disabled",
  // "powershell executable is not configured", "powershell script size denied",
  // "powershell timeout denied".
  base::Result<std::string> PowerShell(std::string_view script, int64_t timeout_seconds) const;
  // The same for the shell profile; the interpreter must be exactly "/bin/zsh" or "/bin/sh"
  // ("shell executable is not an admitted fixed POSIX authority").
  base::Result<std::string> Shell(std::string_view script, int64_t timeout_seconds) const;
};

inline constexpr int64_t kDefaultMaxScriptBytes = 262144;
inline constexpr int64_t kDefaultMaxTimeoutSeconds = 900;
inline constexpr const char* kWindowsPowerShellPath =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The built-in policy for an operating-system name. "windows": revision 4, PowerShell enabled
// with the system's Windows PowerShell (262144 bytes, 900 s), shell disabled. "linux":
// revision 4, PowerShell disabled, shell enabled with "/bin/sh" (262144 bytes, 900 s). Any other
// name gets a policy with every profile disabled.
Policy DefaultPolicyForOS(std::string_view os);

}  // namespace zelkaro::policy
