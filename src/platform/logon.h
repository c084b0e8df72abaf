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

// The identity of a logged-on user. Holds no secret.
struct UserToken {
#ifdef _WIN32
  void* handle = nullptr;  // primary token; closed by CloseUserToken
#else
  std::string name;  // account name as the system knows it
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, primary group included
  std::string home;
#endif
};

// Checks the password of user in domain ("." or empty: the local machine; Linux passes any
// other domain to PAM as "domain\user"). The password is used for this call only; the error text
// never contains it.
base::Result<UserToken> LogonUser(const std::string& user, const std::string& domain,
                                  const std::string& password);

// Releases what the token holds (no-op on Linux).
void CloseUserToken(UserToken& token);

}  // namespace zelkaro::platform
