// Logs a user on with a password and yields the identity a process can run under.
// Windows: LogonUserW (interactive logon, default provider). Linux: PAM with the service name
// "zelkaro" (authentication and account checks; without /etc/pam.d/zelkaro the system's "other"
// configuration applies), then the account's uid, gid and supplementary groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelkaro::platform {

inline constexpr const char* kPamServiceName = "zelkaro";

// The identity of a logged-on user. Holds no secret. Move-only: what it holds of the system (a
// token handle on Windows) is released when it goes.
class UserToken {
 public:
  UserToken() = default;
  ~UserToken();
  UserToken(UserToken&& other) noexcept;
  UserToken& operator=(UserToken&& other) noexcept;
  UserToken(const UserToken&) = delete;
  UserToken& operator=(const UserToken&) = delete;

  // Linux: the account as the process runner switches to it.
  std::string name;  // account name as the system knows it
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, primary group included
  std::string home;

  // Windows: the primary token (a HANDLE) the process is created with; null on Linux.
  void* handle() const { return handle_; }
  void set_handle(void* handle);  // takes ownership

 private:
  void* handle_ = nullptr;
};

// Checks the password of user in domain ("." or empty: the local machine; Linux passes any
// other domain to PAM as "domain\user"). The password is used for this call only; the error text
// never contains it.
base::Result<UserToken> LogonUser(const std::string& user, const std::string& domain,
                                  const std::string& password);

}  // namespace zelkaro::platform
