#include "policy/policy.h"

namespace zelkaro::policy {

using base::Error;
using base::Result;

namespace {

// The checks shared by both profiles; name is "powershell" or "shell". admitted decides whether
// a configured executable may be used and gives its refusal text.
template <class P, class Admit>
Result<std::string> check(const P& p, std::string_view name, std::string_view script,
                          int64_t timeout_seconds, Admit admitted) {
  std::string n(name);
  if (!p.Enabled) return Error(n + " profile disabled");
  if (auto refusal = admitted(p.Executable); !refusal.empty()) return Error(refusal);
  if (p.MaxScriptBytes <= 0 || script.empty() ||
      static_cast<int64_t>(script.size()) > p.MaxScriptBytes) {
    return Error(n + " script size denied");
  }
  if (p.MaxTimeoutSeconds <= 0 || timeout_seconds <= 0 || timeout_seconds > p.MaxTimeoutSeconds) {
    return Error(n + " timeout denied");
  }
  return p.Executable;
}

}  // namespace

Result<std::string> Policy::PowerShell(std::string_view script, int64_t timeout_seconds) const {
  return check(Profiles.PowerShell, "powershell", script, timeout_seconds,
               [](const std::string& exe) -> std::string {
                 return exe.empty() ? "powershell executable is not configured" : "";
               });
}

Result<std::string> Policy::Shell(std::string_view script, int64_t timeout_seconds) const {
  return check(Profiles.Shell, "shell", script, timeout_seconds,
               [](const std::string& exe) -> std::string {
                 return exe == "/bin/zsh" || exe == "/bin/sh"
                            ? ""
                            : "shell executable is not an admitted fixed POSIX authority";
               });
}

Policy DefaultPolicyForOS(std::string_view os) {
  Policy p;
  p.Revision = 4;
  if (os == "windows") {
    p.Profiles.PowerShell = {true, kWindowsPowerShellPath, kDefaultMaxScriptBytes,
                             kDefaultMaxTimeoutSeconds};
  } else if (os == "linux") {
    p.Profiles.Shell = {true, "/bin/sh", kDefaultMaxScriptBytes, kDefaultMaxTimeoutSeconds};
  }
  return p;
}

}  // namespace zelkaro::policy
