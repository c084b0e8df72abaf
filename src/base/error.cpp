#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelkaro::base {

Error::Error(std::string text, ErrorKind kind) : kind_(kind), text_(std::move(text)) {}
Error::Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause, ErrorKind kind) {
  Error e(kind, std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

ErrorKind KindFromErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EBUSY:
    case ETXTBSY:
      return ErrorKind::kBusy;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kSystem;
  }
}

ErrorKind KindFromWin32(unsigned long code) {
  switch (code) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
    case 53:    // ERROR_BAD_NETPATH
    case 1060:  // ERROR_SERVICE_DOES_NOT_EXIST
      return ErrorKind::kNotExist;
    case 80:    // ERROR_FILE_EXISTS
    case 145:   // ERROR_DIR_NOT_EMPTY
    case 183:   // ERROR_ALREADY_EXISTS
    case 1073:  // ERROR_SERVICE_EXISTS
      return ErrorKind::kExist;
    case 5:     // ERROR_ACCESS_DENIED
    case 1314:  // ERROR_PRIVILEGE_NOT_HELD
    case 1326:  // ERROR_LOGON_FAILURE
    case 1331:  // ERROR_ACCOUNT_DISABLED
    case 1385:  // ERROR_LOGON_TYPE_NOT_GRANTED
      return ErrorKind::kPermission;
    case 32:   // ERROR_SHARING_VIOLATION
    case 33:   // ERROR_LOCK_VIOLATION
    case 170:  // ERROR_BUSY
      return ErrorKind::kBusy;
    case 258:    // WAIT_TIMEOUT
    case 1460:   // ERROR_TIMEOUT
    case 10060:  // WSAETIMEDOUT
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kSystem;
  }
}

ErrorKind KindFromSystemCode(int code) {
#ifdef _WIN32
  return KindFromWin32(static_cast<unsigned long>(code));
#else
  return KindFromErrno(code);
#endif
}

namespace {
std::string Subject(std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    if (!text.empty()) text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  return text;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  Error e(KindFromErrno(errnum),
          Subject(op, path) + LowerFirst(std::generic_category().message(errnum)));
  e.sys_code_ = errnum;
  return e;
}

Error Error::FromWin32(unsigned long code, std::string_view message, std::string_view op,
                       std::string_view path) {
  std::string text(message);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  Error e(KindFromWin32(code), Subject(op, path) + LowerFirst(std::move(text)));
  e.sys_code_ = static_cast<int>(code);
  return e;
}

Error Error::Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }
Error Error::DeadlineExceeded() {
  return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

int Error::FindSysCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sys_code_ != 0) return e->sys_code_;
  }
  return 0;
}

Error& Error::SetField(std::string name, std::string value) {
  for (auto& [k, v] : fields_) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string Error::Field(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace zelkaro::base
