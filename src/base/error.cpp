#include "base/error.h"

#include <cerrno>
#include <cstring>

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

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    if (!text.empty()) text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  std::string lower(msg);
  if (!lower.empty())
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  text += lower;
  Error e(KindFromErrno(errnum), std::move(text));
  e.sys_code_ = errnum;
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
