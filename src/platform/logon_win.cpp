#include <windows.h>
// Our functions of the same names, not the API macros.
#undef LogonUser

#include <utility>

#include "platform/logon.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

UserToken::~UserToken() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

UserToken::UserToken(UserToken&& other) noexcept
    : name(std::move(other.name)),
      uid(other.uid),
      gid(other.gid),
      groups(std::move(other.groups)),
      home(std::move(other.home)),
      handle_(std::exchange(other.handle_, nullptr)) {}

UserToken& UserToken::operator=(UserToken&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
    name = std::move(other.name);
    uid = other.uid;
    gid = other.gid;
    groups = std::move(other.groups);
    home = std::move(other.home);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void UserToken::set_handle(void* handle) {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = handle;
}

base::Result<UserToken> LogonUser(const std::string& user, const std::string& domain,
                                  const std::string& password) {
  if (user.empty()) return base::Error(base::ErrorKind::kInvalidInput, "logon: empty user name");
  std::wstring wuser = win::Wide(user);
  std::wstring wdomain = win::Wide(domain.empty() ? "." : domain);
  std::wstring wpassword = win::Wide(password);
  HANDLE token = nullptr;
  BOOL ok = ::LogonUserW(wuser.c_str(), wdomain.c_str(), wpassword.c_str(),
                         LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
  DWORD err = ::GetLastError();
  ::SecureZeroMemory(wpassword.data(), wpassword.size() * sizeof(wchar_t));
  if (!ok) return win::Win32Error(err, "LogonUser", user);
  UserToken t;
  t.name = user;
  t.set_handle(token);
  return t;
}

}  // namespace zelkaro::platform
