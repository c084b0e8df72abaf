// Error values: a kind, the exact message text and an optional wrapped cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkaro::base {

// What callers test for. A wrapper made by Wrap has kind kNone and lets Is look through it.
enum class ErrorKind {
  kNone = 0,              // a wrapper without an identity of its own
  kGeneric,               // a plain error: only its text says what happened
  kNotExist,              // file or object does not exist
  kExist,                 // already exists
  kPermission,            // access denied
  kBusy,                  // sharing or lock violation, file busy
  kCanceled,              // the operation's context was cancelled
  kDeadlineExceeded,      // the operation's deadline passed
  kTimeout,               // a lock or I/O time-out outside a context
  kInvalidInput,          // malformed input (decoding, parsing)
  kClosed,                // connection or object closed
  kTooLarge,              // input over a size limit
  kAuthorizationPending,  // fields: "request_id", "state"
  kHttpStatus,            // fields: "status"
  kLink,                  // a symbolic link, junction or mount point where none may be
  kNotRegular,            // not a regular file (a directory, pipe, socket or device)
  kSystem,                // another operating-system error (see SysCode)
};

// The operating system's own code of an error: errno values on POSIX, Windows system error codes
// (GetLastError, WSAGetLastError) on Windows. Callers test kinds, never these codes; each OS's
// codes become kinds in one table below.

class Error {
 public:
  Error() = default;  // an empty error never escapes a Result; used by containers only
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric);
  Error(ErrorKind kind, std::string text);

  // "prefix: <cause text>", with the cause kept for Is/Find.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error whose text is given in full and which wraps cause.
  static Error WithCause(std::string text, const Error& cause, ErrorKind kind = ErrorKind::kNone);
  // An error from an errno value: "<op> <path>: <message>" (path omitted when empty).
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
  // The same from a Windows system error code and its message text (the platform layer reads
  // the message from the system).
  static Error FromWin32(unsigned long code, std::string_view message, std::string_view op,
                         std::string_view path = {});
  // Context errors with the standard texts.
  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  int SysCode() const { return sys_code_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // The first error in the chain with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  // The first system code found in the chain, or 0.
  int FindSysCode() const;

  Error& SetField(std::string name, std::string value);
  // A field of this error (not of its causes); empty when absent.
  std::string Field(std::string_view name) const;
  Error& SetSysCode(int code) {
    sys_code_ = code;
    return *this;
  }

 private:
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string text_;
  int sys_code_ = 0;
  std::shared_ptr<const Error> cause_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Kind for an errno value.
ErrorKind KindFromErrno(int errnum);
// Kind for a Windows system error code (both tables are plain code, tested on every build).
ErrorKind KindFromWin32(unsigned long code);
// Kind for a system code of the running operating system, as Boost.System's system category and
// SQLite report them: an errno value on POSIX, a Windows system error code on Windows.
ErrorKind KindFromSystemCode(int code);

}  // namespace zelkaro::base
