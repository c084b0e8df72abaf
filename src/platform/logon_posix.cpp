#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/logon.h"

namespace zelkaro::platform {

using base::Error;
using base::Result;

namespace {

struct Conversation {
  const std::string* user;
  const std::string* password;
};

void freeReplies(pam_response* replies, int n) {
  for (int i = 0; i < n; ++i) {
    if (replies[i].resp != nullptr) {
      explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// Answers the modules' prompts: hidden prompts get the password, visible ones the user name,
// messages are ignored. PAM takes ownership of the replies and wipes them.
int converse(int n, const pam_message** msgs, pam_response** resp, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conv = static_cast<Conversation*>(data);
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const char* answer = nullptr;
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = conv->password->c_str();
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = conv->user->c_str();
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        freeReplies(replies, n);
        return PAM_CONV_ERR;
    }
    replies[i].resp = strdup(answer);
    if (replies[i].resp == nullptr) {
      freeReplies(replies, n);
      return PAM_BUF_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

// Refused credentials and accounts are permission errors; the rest are system errors.
base::ErrorKind kindFor(int rc) {
  switch (rc) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_MAXTRIES:
      return base::ErrorKind::kPermission;
    default:
      return base::ErrorKind::kSystem;
  }
}

Error pamError(pam_handle_t* h, const char* op, int rc) {
  std::string text = pam_strerror(h, rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(kindFor(rc), std::string(op) + ": " + text);
}

}  // namespace

Result<UserToken> LogonUser(const std::string& user, const std::string& domain,
                            const std::string& password) {
  if (user.empty()) return Error(base::ErrorKind::kInvalidInput, "logon: empty user name");
  std::string pam_user = domain.empty() || domain == "." ? user : domain + "\\" + user;
  Conversation conv_data{&pam_user, &password};
  pam_conv conv{&converse, &conv_data};
  pam_handle_t* h = nullptr;
  int rc = pam_start(kPamServiceName, pam_user.c_str(), &conv, &h);
  if (rc != PAM_SUCCESS) return pamError(h, "pam_start", rc);
  rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) {
    Error e = pamError(h, "pam_authenticate", rc);
    pam_end(h, rc);
    return e;
  }
  rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) {
    Error e = pamError(h, "pam_acct_mgmt", rc);
    pam_end(h, rc);
    return e;
  }
  // A module may have mapped the name to the account's own.
  std::string account = pam_user;
  const void* item = nullptr;
  if (pam_get_item(h, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
    account = static_cast<const char*>(item);
  }
  pam_end(h, PAM_SUCCESS);

  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int err = getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (err == 0) return Error(base::ErrorKind::kNotExist, "logon: unknown account " + account);
    return Error::FromErrno(err, "getpwnam", account);
  }
  UserToken token;
  token.name = pw.pw_name;
  token.uid = pw.pw_uid;
  token.gid = pw.pw_gid;
  token.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(token.name.c_str(), token.gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) + 64);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(n));
  token.groups.assign(groups.begin(), groups.end());
  return token;
}

UserToken::~UserToken() = default;
UserToken::UserToken(UserToken&& other) noexcept = default;
UserToken& UserToken::operator=(UserToken&& other) noexcept = default;
void UserToken::set_handle(void* handle) { handle_ = handle; }

}  // namespace zelkaro::platform
